// Instants written as a civil date and time in UTC, for tests of zones and
// time text.
#pragma once

#include <cstdint>

#include "internal/common/timestamp.h"

namespace drumo::testing {

/// Seconds since the epoch of y-mo-d h:mi:s UTC.
inline int64_t at(int64_t y, unsigned mo, unsigned d, int64_t h = 0, int64_t mi = 0, int64_t s = 0) {
  return DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

}  // namespace drumo::testing
