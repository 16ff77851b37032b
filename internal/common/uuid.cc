#include "internal/common/uuid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "internal/common/ascii.h"
#include "internal/common/format.h"

namespace drumo {

Result<UUID> NewRandomUUID() {
  UUID id;
  size_t got = 0;
  while (got < id.bytes.size()) {
    ssize_t n = getrandom(id.bytes.data() + got, id.bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error{SystemErrorText(errno)};
    }
    got += static_cast<size_t>(n);
  }
  id.bytes[6] = (id.bytes[6] & 0x0f) | 0x40;  // version 4
  id.bytes[8] = (id.bytes[8] & 0x3f) | 0x80;  // RFC 4122 variant
  return id;
}

std::string ToString(const UUID& id) {
  std::string out(36, '-');
  size_t at = 0;
  for (size_t i = 0; i < id.bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
    out[at++] = kLowerHexDigits[id.bytes[i] >> 4];
    out[at++] = kLowerHexDigits[id.bytes[i] & 0x0f];
  }
  return out;
}

namespace {

// HexValue of every byte, looked up rather than tested: the digits of random
// identifiers fall on either side of HexValue's branches at random, and a
// listing reads one identifier per row.
constexpr std::array<int8_t, 256> kHexValues = [] {
  std::array<int8_t, 256> values{};
  for (int c = 0; c < 256; ++c) values[c] = static_cast<int8_t>(HexValue(static_cast<char>(c)));
  return values;
}();

int hexValue(char c) { return kHexValues[static_cast<unsigned char>(c)]; }

}  // namespace

Result<UUID> ParseUUID(std::string_view text) {
  UUID id;
  if (text.size() == 16) {
    for (size_t i = 0; i < 16; ++i) id.bytes[i] = static_cast<uint8_t>(text[i]);
    return id;
  }
  // The form the server writes: 8-4-4-4-12 digits.
  if (text.size() == 36 && text[8] == '-' && text[13] == '-' && text[18] == '-' && text[23] == '-') {
    int bad = 0;
    size_t at = 0;
    for (size_t i = 0; i < 16; ++i, at += 2) {
      if (at == 8 || at == 13 || at == 18 || at == 23) ++at;
      int hi = hexValue(text[at]);
      int lo = hexValue(text[at + 1]);
      bad |= hi | lo;
      id.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    if (bad >= 0) return id;
    id = UUID{};  // not all digits: the general reading names the fault
  }
  size_t digits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '-' && (i == 8 || i == 13 || i == 18 || i == 23) && text.size() == 36) continue;
    int v = hexValue(text[i]);
    if (v < 0 || digits >= 32) return Error{Sprintf("invalid UUID '%s'", {text})};
    id.bytes[digits / 2] = static_cast<uint8_t>(id.bytes[digits / 2] | (digits % 2 ? v : v << 4));
    ++digits;
  }
  if (digits != 32) return Error{Sprintf("invalid UUID length: %s", {std::to_string(text.size())})};
  return id;
}

}  // namespace drumo
