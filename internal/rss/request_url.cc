/*
 * Parses, resolves and rewrites URLs on libcurl URL handles, calling libcurl through the library
 * object that LoadCurl returns. RequestURL reports each failure as an Error, while RedirectReferer
 * answers a failure to load or parse with an empty string. Both own their handle through CurlUrl
 * and read the parts back with urlPart.
 */
#include "internal/rss/request_url.h"

#include <memory>

#include "internal/common/format.h"
#include "internal/rss/curl_library.h"

namespace drumo::rss {
namespace {

struct CurlUrlDeleter {
  const CurlLibrary* curl;
  void operator()(CURLU* u) const { curl->url_cleanup(u); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// The text url_get hands out belongs to the caller, so it is copied and then freed. A part that is
// absent reads as empty, just like one that cannot be read.
std::string urlPart(const CurlLibrary& curl, CURLU* u, CURLUPart part) {
  char* text = nullptr;
  if (curl.url_get(u, part, &text, 0) != CURLUE_OK) return "";
  std::string out(text);
  curl.free(text);
  return out;
}

}  // namespace

Result<std::string> RequestURL(std::string_view url, const std::string& base) {
  Result<const CurlLibrary*> library = LoadCurl();
  if (!library) return library.error();
  const CurlLibrary& curl = **library;
  CurlUrl u(curl.url(), {&curl});
  if (!u) return Error{"out of memory"};
  if (!base.empty() &&
      curl.url_set(u.get(), CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return Error{Sprintf("parse \"%s\": invalid base URL", {base})};
  }
  std::string text(url);
  // When the handle already holds the base, a relative URL is resolved against it: /feed?q=1 over
  // a base path of /x/y gives /feed?q=1 on the base's host. The flag lets unknown schemes parse,
  // so that the scheme check below reports them.
  CURLUcode rc = curl.url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) return Error{Sprintf("parse \"%s\": %s", {url, curl.url_strerror(rc)})};
  std::string scheme = urlPart(curl, u.get(), CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") {
    return Error{Sprintf("unsupported protocol scheme \"%s\"", {scheme})};
  }
  if (urlPart(curl, u.get(), CURLUPART_HOST).empty())
    return Error{Sprintf("no host in request URL \"%s\"", {url})};
  return urlPart(curl, u.get(), CURLUPART_URL);
}

std::string RedirectReferer(std::string_view previousURL, std::string_view nextURL) {
  if (IsHttps(previousURL) && nextURL.starts_with("http:")) return "";
  Result<const CurlLibrary*> library = LoadCurl();
  if (!library) return "";
  const CurlLibrary& curl = **library;
  CurlUrl u(curl.url(), {&curl});
  std::string text(previousURL);
  if (!u || curl.url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
    return "";
  // Setting a part to null removes it from the handle.
  curl.url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl.url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  return urlPart(curl, u.get(), CURLUPART_URL);
}

}  // namespace drumo::rss
