#include "internal/common/text.h"

#include <cstdint>

#include "internal/common/utf8.h"

namespace drumo {
namespace {

bool isSpace(int32_t cp) {
  switch (cp) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Whether s starts with an invisible character of the U+2000 block that
// would reorder or break the rest of the line: a directional mark (U+200E,
// U+200F), the line or paragraph separator (U+2028, U+2029), an embedding,
// override or isolate control (U+202A to U+202E, U+2066 to U+2069).
bool isInvisibleControl(std::string_view s) {
  if (s.size() < 3 || s[0] != '\xE2') return false;
  const auto second = static_cast<unsigned char>(s[1]);
  const auto third = static_cast<unsigned char>(s[2]);
  return (second == 0x80 && (third == 0x8E || third == 0x8F || (third >= 0xA8 && third <= 0xAE))) ||
         (second == 0x81 && third >= 0xA6 && third <= 0xA9);
}

// Whether s starts with a tag character (U+E0000 to U+E007F, F3 A0 80 80 to
// F3 A0 81 BF): invisible, they can carry text the reader never sees.
bool isTag(std::string_view s) {
  return s.size() >= 4 && s[0] == '\xF3' && s[1] == '\xA0' && (s[2] == '\x80' || s[2] == '\x81') &&
         static_cast<unsigned char>(s[3]) >= 0x80 && static_cast<unsigned char>(s[3]) <= 0xBF;
}

}  // namespace

bool IsBlank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (!isSpace(DecodeRune(s, i))) return false;
  }
  return true;
}

std::string TerminalSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t copied = 0;  // bytes of s before this are in out
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t unsafe = 0;  // the length of the character to replace at i
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      unsafe = 1;
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      unsafe = 2;
    } else if (c == 0xD8 && i + 1 < s.size() && s[i + 1] == '\x9C') {
      unsafe = 2;  // the Arabic letter mark U+061C, directional like U+200F
    } else if (c == 0xE2 && isInvisibleControl(s.substr(i))) {
      unsafe = 3;
    } else if (c == 0xF3 && isTag(s.substr(i))) {
      unsafe = 4;
    }
    if (unsafe == 0) continue;
    // Safe runs are copied whole: most text has nothing to replace.
    out.append(s, copied, i - copied);
    out += kReplacementChar;
    i += unsafe - 1;
    copied = i + 1;
  }
  out.append(s, copied);
  return out;
}

}  // namespace drumo
