/*
 * Runs ParseUUID over a table of accepted and rejected inputs, comparing either the value rendered
 * by ToString or the error message with one expected string.
 */
#include "internal/common/uuid.h"

#include <gtest/gtest.h>

namespace drumo {
namespace {

TEST(ParseUUID, TextAndBinaryForms) {
  static const struct {
    const char* name;
    // A view carries its own length, which the binary case sets to 16, the size that selects the
    // binary reading.
    std::string_view in;
    const char* want;  // the text form, or the error
  } cases[] = {
      {"hyphenated", "0123abcd-4567-89ef-0a1b-2c3d4e5f6789", "0123abcd-4567-89ef-0a1b-2c3d4e5f6789"},
      {"upper case", "0123ABCD-4567-89EF-0A1B-2C3D4E5F6789", "0123abcd-4567-89ef-0a1b-2c3d4e5f6789"},
      {"no hyphens", "0123abcd456789ef0a1b2c3d4e5f6789", "0123abcd-4567-89ef-0a1b-2c3d4e5f6789"},
      {"binary", std::string_view("\x01\x23\xab\xcd\x45\x67\x89\xef\x0a\x1b\x2c\x3d\x4e\x5f\x67\x89", 16),
       "0123abcd-4567-89ef-0a1b-2c3d4e5f6789"},
      {"not a digit in the last group", "0123abcd-4567-89ef-0a1b-2c3d4e5f678g",
       "invalid UUID '0123abcd-4567-89ef-0a1b-2c3d4e5f678g'"},
      {"not a digit in the first group", "g123abcd-4567-89ef-0a1b-2c3d4e5f6789",
       "invalid UUID 'g123abcd-4567-89ef-0a1b-2c3d4e5f6789'"},
      {"a hyphen out of place", "0123abc-d4567-89ef-0a1b-2c3d4e5f6789",
       "invalid UUID '0123abc-d4567-89ef-0a1b-2c3d4e5f6789'"},
      {"too short", "0123abcd4567", "invalid UUID length: 12"},
      {"empty", "", "invalid UUID length: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<UUID> got = ParseUUID(c.in);
    // ToString writes lower case with hyphens, so the four accepted spellings share one expected
    // text. A misplaced hyphen is reported as a bad digit, not as a bad length.
    EXPECT_EQ(got ? ToString(*got) : got.error().message, c.want);
  }
}

}  // namespace
}  // namespace drumo
