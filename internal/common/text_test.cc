/*
 * Checks IsBlank and TerminalSafe against tables of short, named byte strings. Many cases sit just
 * inside or just outside a range of characters, or hold cut-off, stray or overlong UTF-8, to pin
 * down which bytes count. A change to a range in either function should come with cases for its
 * new first and last characters and their neighbours.
 */
#include "internal/common/text.h"

#include <gtest/gtest.h>

namespace drumo {
namespace {

TEST(IsBlank, WhiteSpace) {
  static const struct {
    const char* name;
    // A view with a stated length lets NUL be a case: without the length it would be empty, and so
    // blank. The overlong forms C0 A0 and F0 82 80 80 carry the bits of U+0020 and U+2000 but must
    // not pass for them, nor may a lone A0 byte pass for U+00A0.
    std::string_view in;
    bool want;
  } cases[] = {
      {"empty", "", true},
      {"ASCII white space", " \t\n\v\f\r", true},
      {"NEL U+0085", "\xC2\x85", true},
      {"no-break space U+00A0", "\xC2\xA0", true},
      {"ogham space mark U+1680", "\xE1\x9A\x80", true},
      {"en quad U+2000", "\xE2\x80\x80", true},
      {"hair space U+200A", "\xE2\x80\x8A", true},
      {"line separator U+2028", "\xE2\x80\xA8", true},
      {"paragraph separator U+2029", "\xE2\x80\xA9", true},
      {"narrow no-break space U+202F", "\xE2\x80\xAF", true},
      {"medium mathematical space U+205F", "\xE2\x81\x9F", true},
      {"ideographic space U+3000", "\xE3\x80\x80", true},
      {"mixed", " \xC2\xA0\t\xE3\x80\x80\n", true},
      {"a letter", "  a ", false},
      {"zero width space U+200B", "\xE2\x80\x8B", false},
      {"byte order mark U+FEFF", "\xEF\xBB\xBF", false},
      {"other C0 control", "\x01", false},
      {"NUL", std::string_view("\0", 1), false},
      {"other C1 control U+0084", "\xC2\x84", false},
      {"U+180E is no longer white space", "\xE1\xA0\x8E", false},
      {"lone continuation byte", " \xA0", false},
      {"truncated U+3000", "\xE3\x80", false},
      {"overlong space", "\xC0\xA0", false},
      {"overlong U+2000", "\xF0\x82\x80\x80", false},
  };
  for (const auto& c : cases) {
    // The name identifies the case, since many of the inputs would be invisible or unreadable in a
    // failure message.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsBlank(c.in), c.want);
  }
}

TEST(TerminalSafe, ReplacesControls) {
  static const struct {
    const char* name;
    std::string_view in;
    // Each replaced character becomes one U+FFFD (EF BF BD) whatever its length: CR LF gives two,
    // a four-byte tag character gives one. Some literals are split before a following "b" or "1"
    // because a hex escape takes in all the hex digits after it, so "\xBDb" would be read as a
    // single escape.
    std::string_view want;
  } cases[] = {
      {"plain text", "Hello, world", "Hello, world"},
      {"tab kept", "a\tb", "a\tb"},
      {"escape sequence defused", "\x1B[2Jx", "\xEF\xBF\xBD[2Jx"},
      {"line feed and carriage return", "a\r\nb", "a\xEF\xBF\xBD\xEF\xBF\xBD" "b"},
      {"NUL", std::string_view("a\0b", 3), "a\xEF\xBF\xBD" "b"},
      {"bell and backspace", "\x07\x08", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"DEL", "\x7F", "\xEF\xBF\xBD"},
      {"C1 CSI U+009B", "\xC2\x9B" "1m", "\xEF\xBF\xBD" "1m"},
      {"first and last C1", "\xC2\x80\xC2\x9F", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"U+00A0 kept", "\xC2\xA0", "\xC2\xA0"},
      {"multi-byte text kept", "caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"invalid UTF-8 kept", "\xFF\xC2", "\xFF\xC2"},
      {"lone C1 byte without lead kept", "\x9B", "\x9B"},
      {"right-to-left override U+202E", "a\xE2\x80\xAE" "b", "a\xEF\xBF\xBD" "b"},
      {"first and last embedding or override", "\xE2\x80\xAA\xE2\x80\xAE",
       "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"first and last isolate", "\xE2\x81\xA6\xE2\x81\xA9", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"neighbours kept", "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
       "\xE2\x80\xA7\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
      {"cut short at the end kept", "a\xE2\x80", "a\xE2\x80"},
      {"left-to-right and right-to-left marks", "a\xE2\x80\x8E" "b\xE2\x80\x8F", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"Arabic letter mark U+061C", "\xD8\x9C" "x", "\xEF\xBF\xBD" "x"},
      {"line and paragraph separators", "a\xE2\x80\xA8" "b\xE2\x80\xA9", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {"first and last tag character", "\xF3\xA0\x80\x80\xF3\xA0\x81\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"tag letters after a flag", "\xF0\x9F\x8F\xB4\xF3\xA0\x81\xA7\xF3\xA0\x81\xA2",
       "\xF0\x9F\x8F\xB4\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"marks' neighbours kept", "\xE2\x80\x8D\xE2\x80\x90\xD8\x9B\xD8\x9D",
       "\xE2\x80\x8D\xE2\x80\x90\xD8\x9B\xD8\x9D"},
      {"tags' neighbours kept", "\xF3\x9F\xBF\xBF\xF3\xA0\x82\x80\xF3\xA0\x84\x80",
       "\xF3\x9F\xBF\xBF\xF3\xA0\x82\x80\xF3\xA0\x84\x80"},
      {"tag cut short kept", "a\xF3\xA0\x81", "a\xF3\xA0\x81"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TerminalSafe(c.in), c.want);
  }
}

}  // namespace
}  // namespace drumo
