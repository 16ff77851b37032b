/*
 * Converts between UTF-8 bytes and code points. DecodeRune leaves all checking to
 * ValidSequenceLength and only then combines the bits, while AppendUtf8 passes a small buffer to
 * EncodeUtf8 for the encoding.
 */
#include "internal/common/utf8.h"

namespace drumo {

namespace {

bool isContinuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

}  // namespace

size_t ValidSequenceLength(std::string_view text, size_t at) {
  // Past the end this yields 0, which is below every lower bound checked here, so a truncated
  // sequence fails like one with a wrong byte.
  auto byte = [&](size_t i) -> unsigned char {
    return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0;
  };
  if (at >= text.size()) return 0;
  unsigned char c = byte(0);
  if (c < 0x80) return 1;
  // The allowed range of the second byte rules out overlong forms,
  // surrogates (ED A0..BF) and code points above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  size_t length;
  // C0 and C1 are left out because they could only start overlong forms of code points below 0x80.
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (byte(1) < lo || byte(1) > hi) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (!isContinuation(byte(i))) return 0;
  }
  return length;
}

int32_t DecodeRune(std::string_view text, size_t& at) {
  size_t length = ValidSequenceLength(text, at);
  if (length == 0) return -1;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[at + i]); };
  // Indexed by sequence length, this strips the length marker from the lead byte. E2 82 AC has
  // length 3: E2 & 0F gives 2, then six bits from each later byte make 0x82 and 0x20AC.
  static constexpr unsigned char kLeadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  int32_t cp = byte(0) & kLeadMask[length];
  for (size_t i = 1; i < length; ++i) cp = (cp << 6) | (byte(i) & 0x3F);
  at += length;
  return cp;
}

size_t EncodeUtf8(char32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

void AppendUtf8(std::string& out, char32_t cp) {
  char buf[4];
  out.append(buf, EncodeUtf8(cp, buf));
}

}  // namespace drumo
