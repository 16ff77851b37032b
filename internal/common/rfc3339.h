// Strict RFC 3339 date-times as feeds write publication dates. Pure function.
#pragma once

#include <optional>
#include <string_view>

#include "internal/common/timestamp.h"

namespace drumo {

/// Parses "YYYY-MM-DDTHH:MM:SS[.fraction]" followed by "Z" or "+HH:MM" /
/// "-HH:MM", with upper-case T and Z and nothing around it. Fields must be in
/// range (no leap second); fraction digits beyond nine are dropped. The
/// result keeps the written offset; its zone is "UTC" for "Z" and empty for a
/// numeric offset. Absent for any other text.
std::optional<Timestamp> ParseRFC3339(std::string_view text);

}  // namespace drumo
