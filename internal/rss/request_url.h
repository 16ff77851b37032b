// The URLs of a request chain, parsed and written out by libcurl's URL API:
// the check that a URL can be requested, and the Referer a redirected
// request carries. Both load libcurl if it is not loaded yet.
#pragma once

#include <string>
#include <string_view>

#include "internal/common/result.h"

namespace drumo::rss {

/// Parses url, resolved against base when base is not empty, and checks that
/// a request can be sent to it (an http or https URL with a host). Returns
/// the URL's full text.
Result<std::string> RequestURL(std::string_view url, const std::string& base = "");

/// Whether url is an https one.
inline bool IsHttps(std::string_view url) { return url.starts_with("https:"); }

/// The Referer a redirected request carries: the previous URL without its user
/// information, or nothing (empty) when the step goes from https to http.
std::string RedirectReferer(std::string_view previousURL, std::string_view nextURL);

}  // namespace drumo::rss
