#include "internal/common/uuid.h"

#include <sys/random.h>

#include <cerrno>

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

Result<UUID> ParseUUID(std::string_view text) {
  UUID id;
  if (text.size() == 16) {
    for (size_t i = 0; i < 16; ++i) id.bytes[i] = static_cast<uint8_t>(text[i]);
    return id;
  }
  size_t digits = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '-' && (i == 8 || i == 13 || i == 18 || i == 23) && text.size() == 36) continue;
    int v = HexValue(text[i]);
    if (v < 0 || digits >= 32) return Error{Sprintf("invalid UUID '%s'", {text})};
    id.bytes[digits / 2] = static_cast<uint8_t>(id.bytes[digits / 2] | (digits % 2 ? v : v << 4));
    ++digits;
  }
  if (digits != 32) return Error{Sprintf("invalid UUID length: %s", {std::to_string(text.size())})};
  return id;
}

}  // namespace drumo
