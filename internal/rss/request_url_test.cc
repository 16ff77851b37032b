/*
 * Checks RequestURL, RedirectReferer and NoProxyList against tables of inputs and exact expected
 * texts. No request is sent, but the first two need libcurl to load, since they parse through it.
 */
#include "internal/rss/request_url.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/rss/proxy_env.h"

namespace drumo::rss {
namespace {

TEST(RequestURLTest, AcceptsHttpURLsWithAHostOnly) {
  // An accepted URL comes back normalized: the scheme in lower case, an empty path as a slash. The
  // text after the colon for the missing host is libcurl's own wording. An invalid base fails
  // before the URL itself is looked at.
  const struct {
    const char* url;
    const char* base;
    const char* want;  // the URL's text, or the error
    bool ok;
  } cases[] = {
      {"http://a.example/x", "", "http://a.example/x", true},
      {"HTTPS://a.example", "", "https://a.example/", true},
      {"/feed?q=1", "http://a.example/x/y", "http://a.example/feed?q=1", true},
      {"ftp://a.example/x", "", "unsupported protocol scheme \"ftp\"", false},
      {"http://", "", "parse \"http://\": No host part in the URL", false},
      {"/x", "not a url", "parse \"not a url\": invalid base URL", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Result<std::string> got = RequestURL(c.url, c.base);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? *got : got.error().message);
    EXPECT_EQ(got ? *got : got.error().message, c.want);
  }
}

TEST(RedirectRefererTest, FollowsTheSchemeRule) {
  struct Case {
    const char* previous;
    const char* next;
    const char* want;
  };
  // Only the step from https to http drops the whole Referer. The last case loses its user and
  // password but keeps the port.
  const Case cases[] = {
      {"http://a.example/x?q=1", "http://b.example/y", "http://a.example/x?q=1"},
      {"http://a.example/x", "https://a.example/x", "http://a.example/x"},
      {"https://a.example/x", "https://b.example/y", "https://a.example/x"},
      {"https://a.example/x", "http://a.example/x", ""},
      {"http://user:pw@a.example:8080/x", "http://a.example/y", "http://a.example:8080/x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.previous) + " -> " + c.next);
    EXPECT_EQ(RedirectReferer(c.previous, c.next), c.want);
  }
}

TEST(NoProxyListTest, AlwaysExcludesLoopbackAndKeepsAStarWhole) {
  // Spaces around an entry are trimmed, so the padded star counts as a star and replaces the whole
  // list. In a*b the star is only part of an entry, which is kept as it stands.
  const struct {
    const char* env;
    const char* want;
  } cases[] = {
      {"", "localhost,127.0.0.0/8,::1"},
      {"example.com,.internal", "localhost,127.0.0.0/8,::1,example.com,.internal"},
      {"*", "*"},
      {"example.com, * ,x", "*"},
      {"a*b", "localhost,127.0.0.0/8,::1,a*b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    EXPECT_EQ(NoProxyList(c.env), c.want);
  }
}

}  // namespace
}  // namespace drumo::rss
