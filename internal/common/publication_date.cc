#include "internal/common/publication_date.h"

#include "internal/common/rfc3339.h"
#include "internal/common/rfc5322.h"

namespace drumo {

std::optional<Timestamp> ParsePublicationDate(std::string_view text) {
  std::optional<Timestamp> t = ParseRFC3339(text);
  if (!t) t = ParseSpacedISO8601(text);
  if (!t) t = ParseRFC5322(text);
  constexpr int32_t kLargestOffset = 15 * 3600 + 59 * 60;
  if (t && (t->offset > kLargestOffset || t->offset < -kLargestOffset)) {
    t->offset = 0;
    t->zone = "UTC";
  }
  // Year 0000, which the ISO forms allow, is refused by PostgreSQL's input,
  // and an instant near either end of the years 1 to 9999 may read back in a
  // year outside them in the server's zone, which times are not read in.
  // Such a date would fail its post on every pass; it stays absent instead.
  // A day's margin covers every offset a server zone may have.
  constexpr int64_t kEarliest = -62135596800 + 86400;  // 0001-01-02T00:00:00Z
  constexpr int64_t kLatest = 253402300800 - 86400;    // 9999-12-31T00:00:00Z
  if (t && (t->seconds < kEarliest || t->seconds >= kLatest)) return std::nullopt;
  return t;
}

}  // namespace drumo
