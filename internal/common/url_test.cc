#include "internal/common/url.h"

#include <gtest/gtest.h>

namespace drumo {
namespace {

TEST(ParseURL, StoredForm) {
  static const struct {
    const char* name;
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"empty text", "", ""},
      {"plain feed", "https://blog.example.com/index.xml", "https://blog.example.com/index.xml"},
      {"upper-case scheme lowered, host kept", "HTTPS://Example.COM/Feed", "https://Example.COM/Feed"},
      {"mixed-case scheme with digits and signs", "Svn+SSH-1.x://h/p", "svn+ssh-1.x://h/p"},
      {"bare http authority dropped", "http://", "http:"},
      {"bare scheme", "http:", "http:"},
      {"empty authority, path kept", "http:///feed", "http:///feed"},
      // With a scheme "//" comes before every non-empty path, also when the
      // text had no authority; without a scheme a path stays a path.
      {"path without authority gains an empty one", "http:/feed", "http:///feed"},
      {"lone slash after the scheme", "http:/", "http:///"},
      {"scheme lowered, empty authority, query kept", "Https:/_~$?%20", "https:///_~$?%20"},
      {"empty authority before a re-encoded path", "ws:/X+@c:~/}/../*", "ws:///X+@c:~/%7D/../%2A"},
      {"empty authority, @ and // in the path, empty fragment",
       "h2:/&//@@X1~/)#", "h2:///&//@@X1~/)"},
      {"scheme with only a query", "http:?x", "http:?x"},
      {"absolute path without scheme", "/x", "/x"},
      {"host and port", "http://localhost:8080/rss", "http://localhost:8080/rss"},
      {"empty port", "http://host:/", "http://host:/"},
      {"port without range check", "http://host:99999999", "http://host:99999999"},
      {"host then query, no path", "http://host?x=1", "http://host?x=1"},
      {"bare host with port is scheme and opaque", "localhost:8080", "localhost:8080"},
      {"opaque kept as typed", "mailto:Some One <a@b>", "mailto:Some One <a@b>"},
      {"opaque not checked for escapes", "urn:%zz", "urn:%zz"},
      {"relative path", "feeds/main.xml", "feeds/main.xml"},
      {"colon after first slash", "a/b:c", "a/b:c"},
      {"schemeless authority", "//example.com/x", "//example.com/x"},
      {"triple slash without scheme is a path", "///x", "///x"},
      {"query kept as typed", "http://h/p?a=%zz b&c=<>", "http://h/p?a=%zz b&c=<>"},
      {"lone trailing question mark kept", "http://h/p?", "http://h/p?"},
      {"query holding another question mark", "http://h/p??", "http://h/p??"},
      {"only a question mark", "?", "?"},
      {"empty fragment dropped", "http://h/p#", "http://h/p"},
      {"fragment kept as typed", "http://h/p#sec?x=[1]", "http://h/p#sec?x=[1]"},
      {"fragment re-encoded", "http://h/#a b'c", "http://h/#a%20b%27c"},
      {"control byte after # allowed and encoded", "http://h/#a\tb", "http://h/#a%09b"},
      {"second # inside fragment", "http://h/#a#b", "http://h/#a%23b"},
      {"path kept when only allowed bytes", "http://h/a%2fb!'()*[]", "http://h/a%2fb!'()*[]"},
      {"path re-encoded when a space is present", "http://h/a b", "http://h/a%20b"},
      {"re-encoding decodes escapes first", "http://h/%7e%2F x!", "http://h/~/%20x%21"},
      {"re-encoding upper-cases hex", "http://h/\xC3\xA9%c3%a9", "http://h/%C3%A9%C3%A9"},
      {"user name only", "http://user@h/", "http://user@h/"},
      {"empty user information kept", "http://@h/", "http://@h/"},
      {"credentials keep their separator", "http://user:pa%20ss@host/", "http://user:pa%20ss@host/"},
      {"credentials with a sub-delimiter re-encoded", "http://us!r:p(w)@host/", "http://us%21r:p%28w%29@host/"},
      {"further colons belong to the password", "http://u:p:q@h", "http://u:p%3Aq@h"},
      {"last @ ends user information", "http://a@b@h/", "http://a%40b@h/"},
      {"user information re-encoded", "http://a!'()*%41%3a:%3A@h", "http://a%21%27%28%29%2AA%3A:%3A@h"},
      {"empty password kept", "ftp://u:@h", "ftp://u:@h"},
      {"user information alone with empty host", "http://u@", "http://u@"},
      {"empty user information, empty host dropped", "http://@", "http:"},
      {"host bytes above 0x7F encoded", "http://\xC3\xA9.example/", "http://%C3%A9.example/"},
      {"host escapes upper-cased", "http://%c3%a9.example/", "http://%C3%A9.example/"},
      {"host keeps other punctuation", "http://a!$&'()*+,;=\"<>]/", "http://a!$&'()*+,;=\"<>]/"},
      {"IPv6 host", "http://[::1]:8080/", "http://[::1]:8080/"},
      {"IPv6 with zone", "http://[fe80::1%25en0]:80/", "http://[fe80::1%25en0]:80/"},
      {"IPv6 with embedded IPv4", "http://[::ffff:1.2.3.4]/", "http://[::ffff:1.2.3.4]/"},
      {"other scheme: port at last colon", "foo://a:b:80/", "foo://a:b:80/"},
      {"no scheme: port at last colon", "//a:b:80/", "//a:b:80/"},
      // A decoded delimiter stays escaped when it would otherwise change
      // what the stored text means.
      {"escaped colon in first segment of a relative path", "a%3Ab c", "a%3Ab%20c"},
      {"escaped colon after the first segment", "x/a%3Ab c", "x/a:b%20c"},
      {"escaped slash would start an authority", "/%2Fevil.example/ x", "/%2Fevil.example/%20x"},
      {"escaped slash after scheme, behind the empty authority written", "http:/%2Fevil.example/ x",
       "http:////evil.example/%20x"},
      {"escaped slash behind an authority", "http://h/%2F x", "http://h//%20x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<URL> u = ParseURL(c.in);
    ASSERT_TRUE(u.has_value()) << u.error().message;
    EXPECT_EQ(u->String(), c.want);
    Result<URL> again = ParseURL(u->String());
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(again->String(), c.want);
  }
}

TEST(ParseURL, Rejects) {
  static const struct {
    const char* name;
    std::string_view in;
  } cases[] = {
      {"colon first", ":foo"},
      {"colon first with slashes", "://host"},
      {"no scheme, colon before first slash", "1http://host"},
      {"no scheme, colon in relative path", "a b:c/d"},
      {"control byte", "http://h/a\x01"},
      {"line feed", "http://h/\n"},
      {"DEL", "http://h/\x7F"},
      {"NUL", std::string_view("http://h/\0", 10)},
      {"control byte in query", "http://h/?\x1F"},
      {"bad escape in path", "http://h/%zz"},
      {"truncated escape in path", "http://h/%4"},
      {"bad escape in fragment", "http://h/#%g0"},
      {"bad escape in user information", "http://u%@h"},
      {"user information with a space", "http://u v@h"},
      {"password with a space", "http://user:pa ss@host/"},
      {"user information with a bracket", "http://u[@h"},
      {"space in host", "http://a b/"},
      {"backslash in host", "http://a\\b/"},
      {"caret in host", "http://a^b/"},
      {"backtick in host", "http://a`b/"},
      {"brace in host", "http://a{b/"},
      {"bar in host", "http://a|b/"},
      {"closing brace in host", "http://a}b/"},
      {"escape of ASCII byte in host", "http://%41/"},
      {"escaped percent outside brackets", "http://a%25b/"},
      {"bad escape in host", "http://%zz/"},
      {"letters in port", "http://h:8o/"},
      {"http port starts at first colon", "http://a:b:80/"},
      {"https port starts at first colon", "https://a:80:80/"},
      {"other scheme: non-digit port", "foo://a:b/"},
      {"IPv4 in brackets", "http://[1.2.3.4]/"},
      {"not an address in brackets", "http://[example.com]/"},
      {"missing ]", "http://[::1/"},
      {"[ not first", "http://a[::1]/"},
      {"[ inside brackets", "http://[::1[]/"},
      {"junk after ]", "http://[::1]x/"},
      {"bad port after ]", "http://[::1]:80:80/"},
      {"zone with escaped ASCII byte", "http://[fe80::1%25a%20b]/"},
      {"zone with forbidden byte", "http://[fe80::1%25a|b]/"},
      {"percent without zone marker", "http://[fe80::1%en0]/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(ParseURL(c.in).has_value());
  }
}

TEST(ParseURL, Pieces) {
  Result<URL> bare = ParseURL("localhost:8080");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->scheme, "localhost");
  EXPECT_EQ(bare->opaque, "8080");
  EXPECT_FALSE(bare->has_authority);

  Result<URL> full = ParseURL("HTTP://user:pw@[fe80::1%25eth0]:443/a/b?q=1#top");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->scheme, "http");
  EXPECT_TRUE(full->has_userinfo);
  EXPECT_EQ(full->userinfo, "user:pw");
  EXPECT_EQ(full->host, "[fe80::1%25eth0]:443");
  EXPECT_EQ(full->path, "/a/b");
  EXPECT_TRUE(full->has_query);
  EXPECT_EQ(full->query, "q=1");
  EXPECT_EQ(full->fragment, "top");
}

}  // namespace
}  // namespace drumo
