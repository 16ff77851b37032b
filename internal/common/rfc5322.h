// Internet message date-times (RFC 5322 section 3.3, with the obsolete forms
// of section 4.3), as RSS feeds write publication dates. Pure function.
#pragma once

#include <optional>
#include <string_view>

#include "internal/common/timestamp.h"

namespace drumo {

/// Parses "[day-name ","] day month year hh:mm[:ss] zone", as in
/// "Tue, 03 Jun 2003 09:39:21 GMT":
/// - the day name (Mon to Sun) is not checked against the date; the day has
///   one or two digits; the month is a three-letter or full English name;
///   names are read in any case;
/// - a four-digit year from 1900, or a two-digit year (00 to 49 is 2000 to
///   2049, 50 to 99 is 1950 to 1999) or a three-digit one (1900 added);
/// - the zone is "+hhmm" / "-hhmm" (hh up to 23, mm up to 59), or UT, GMT,
///   EST, EDT, CST, CDT, MST, MDT, PST or PDT; any other run of letters
///   (military letters, unknown names) and "-0000" stand for an unknown
///   local zone and are read as UTC;
/// - white space (space, tab, line breaks) and comments in parentheses may
///   stand around and between the parts.
/// Fields must name a real time: second 60 is taken as a leap second and
/// read as the second after 59, which is what PostgreSQL and POSIX clocks
/// make of it. The result keeps a numeric offset with an empty zone; a named
/// US zone keeps its name, and the UTC forms have zone "UTC". Absent for any
/// other text.
std::optional<Timestamp> ParseRFC5322(std::string_view text);

}  // namespace drumo
