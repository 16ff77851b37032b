// The publication date of a feed item, read from the text the feed wrote.
// Pure function.
#pragma once

#include <optional>
#include <string_view>

#include "internal/common/timestamp.h"

namespace drumo {

/// Reads text as an RFC 3339 date-time, exactly as written, or as the
/// ISO 8601 one with spaces and a numeric offset ("2006-01-11 16:43:22
/// -0800"), also exactly as written, and failing those as an RFC 5322 one
/// (the form RSS prescribes, with the misspellings ParseRFC5322 reads). An
/// offset beyond 15:59 either way, which PostgreSQL refuses, is replaced by
/// UTC with the instant kept, so such a date still stores. Absent when no
/// form reads, and for an instant within a day of the ends of the years 1
/// to 9999, which the database cannot take or give back in its text form.
std::optional<Timestamp> ParsePublicationDate(std::string_view text);

}  // namespace drumo
