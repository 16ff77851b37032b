// Random (version 4) UUIDs drawn from the kernel's secure random source.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/common/result.h"

namespace drumo {

struct UUID {
  std::array<uint8_t, 16> bytes{};
  bool operator==(const UUID&) const = default;
};

/// A new version 4 UUID, or an error when the random source fails.
Result<UUID> NewRandomUUID();

/// The 36-character lower-case text form, hyphens after digits 8, 12, 16 and 20.
std::string ToString(const UUID& id);

/// Reads the server's text form (hyphenated or not, either case) or, when
/// exactly 16 bytes are given, the binary form.
Result<UUID> ParseUUID(std::string_view text);

}  // namespace drumo
