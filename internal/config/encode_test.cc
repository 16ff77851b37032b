/*
 * Compares the exact bytes encode writes, then feeds them to decode to see that the two agree.
 * Valid UTF-8 must come back unchanged; invalid bytes come back as replacement characters, which
 * must then survive another round.
 */
#include <string>

#include <gtest/gtest.h>

#include "internal/config/config.h"

namespace drumo::config {
namespace {

TEST(EncodeTest, CompactFormWithBothMembersInOrder) {
  EXPECT_EQ(encode(Config{}), "{\"db_url\":\"\",\"current_user_name\":\"\"}");
  // The first member takes 12 characters with its brace and empty quotes, the second 23 with its
  // comma, and the closing brace one.
  EXPECT_EQ(encode(Config{}).size(), 36u);
  EXPECT_EQ(encode(Config{"postgres://u:p@localhost:5432/gator?sslmode=disable", "kahya"}),
            "{\"db_url\":\"postgres://u:p@localhost:5432/gator?sslmode=disable\",\"current_user_name\":\"kahya\"}");
}

TEST(EncodeTest, EscapingAndRoundTrip) {
  struct Case {
    const char* name;
    std::string text;
    std::string written;  // inside the quotes
    bool readsBack;       // false where invalid UTF-8 is replaced
  };
  // The control bytes are built with their length, 7, because the text starts with a zero byte. In
  // C3 C3 A9 only the first byte is replaced: the writer moves on by one byte and finds the valid
  // pair C3 A9.
  const Case cases[] = {
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c", true},
      {"slash unchanged", "a/b", "a/b", true},
      {"short escapes", "\b\f\n\r\t", "\\b\\f\\n\\r\\t", true},
      {"line break and tab in connection string", "host=a\nport=1\tx", "host=a\\nport=1\\tx", true},
      {"other control bytes", std::string("\x00\x01\x07\x0b\x0e\x1a\x1f", 7),
       "\\u0000\\u0001\\u0007\\u000b\\u000e\\u001a\\u001f", true},
      {"HTML characters", "<b>&amp;</b>", "\\u003cb\\u003e\\u0026amp;\\u003c/b\\u003e", true},
      {"DEL and printable ASCII unchanged", "\x7f ~!#$%'()*+,-.:;=?@[]^_`{|}", "\x7f ~!#$%'()*+,-.:;=?@[]^_`{|}",
       true},
      {"valid UTF-8 unchanged", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xF4\x8F\xBF\xBF",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xF4\x8F\xBF\xBF", true},
      {"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", "a\\u2028b\\u2029", true},
      {"neighbours of the separators unchanged", "\xE2\x80\xA7\xE2\x80\xAA", "\xE2\x80\xA7\xE2\x80\xAA", true},
      {"stray continuation byte", "a\x80z", "a\\ufffdz", false},
      {"byte 0xFF", "\xFF", "\\ufffd", false},
      {"truncated sequence", "\xE2\x82z", "\\ufffd\\ufffdz", false},
      {"truncated at end", "\xF0\x9F\x98", "\\ufffd\\ufffd\\ufffd", false},
      {"overlong sequence", "\xC0\xAF", "\\ufffd\\ufffd", false},
      {"encoded surrogate", "\xED\xA0\x80", "\\ufffd\\ufffd\\ufffd", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd", false},
      {"invalid byte before valid sequence", "\xC3\xC3\xA9", "\\ufffd\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config{c.text, "name"};
    std::string text = encode(config);
    EXPECT_EQ(text, "{\"db_url\":\"" + c.written + "\",\"current_user_name\":\"name\"}");

    auto back = decode(text);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    if (c.readsBack) {
      EXPECT_EQ(back->DbUrl, c.text);
    } else {
      // Replaced bytes stay replaced: writing and reading again is stable.
      auto twice = decode(encode(*back));
      ASSERT_TRUE(twice.has_value()) << twice.error().message;
      EXPECT_EQ(twice->DbUrl, back->DbUrl);
    }

    Config asUser{"", c.text};
    auto user = decode(encode(asUser));
    ASSERT_TRUE(user.has_value()) << user.error().message;
    // Compared with the other field's result, not with c.text, so that it also holds where bytes
    // were replaced. Both members must escape alike.
    EXPECT_EQ(user->CurrentUserName, back->DbUrl);
  }
}

}  // namespace
}  // namespace drumo::config
