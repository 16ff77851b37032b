// Interval text such as "1h30m" or "250ms", read as a signed count of
// nanoseconds. Pure function.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/common/result.h"

namespace drumo {

/// Parses an optional sign followed by "0" or by terms of a decimal number
/// and a unit (ns, us, µs, μs, ms, s, m, h), e.g. "-1.5h10m". The result
/// lies between -2^63 and 2^63-1 nanoseconds. Fails with
/// "time: invalid duration" and the text.
Result<int64_t> ParseDuration(std::string_view text);

}  // namespace drumo
