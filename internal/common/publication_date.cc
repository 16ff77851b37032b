#include "internal/common/publication_date.h"

#include "internal/common/rfc3339.h"
#include "internal/common/rfc5322.h"

namespace drumo {

std::optional<Timestamp> ParsePublicationDate(std::string_view text) {
  std::optional<Timestamp> t = ParseRFC3339(text);
  if (!t) t = ParseRFC5322(text);
  constexpr int32_t kLargestOffset = 15 * 3600 + 59 * 60;
  if (t && (t->offset > kLargestOffset || t->offset < -kLargestOffset)) {
    t->offset = 0;
    t->zone = "UTC";
  }
  return t;
}

}  // namespace drumo
