// Strict RFC 3339 date-times as feeds write publication dates, and the
// ISO 8601 date and time with spaces that some feeds write instead. Pure
// functions.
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

/// Parses "YYYY-MM-DD HH:MM:SS +HHMM" (or "-HHMM"), as in
/// "2006-01-11 16:43:22 -0800": one space at each place, no fraction, and
/// nothing around it. Fields are checked as ParseRFC3339 checks them; the
/// result keeps the offset, with an empty zone. Absent for any other text.
std::optional<Timestamp> ParseSpacedISO8601(std::string_view text);

}  // namespace drumo
