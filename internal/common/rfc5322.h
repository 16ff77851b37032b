// Internet message date-times (RFC 5322 section 3.3, with the obsolete forms
// of section 4.3), as RSS feeds write publication dates, and the English
// misspellings of them that feeds commonly write. Pure function.
#pragma once

#include <optional>
#include <string_view>

#include "internal/common/timestamp.h"

namespace drumo {

/// Parses "[day-name [","]] day month year hh:mm[:ss] zone", as in
/// "Tue, 03 Jun 2003 09:39:21 GMT", and two orders with the month first
/// that feeds also write: "[day-name [","]] month day year hh:mm[:ss] zone"
/// ("Mon, June 2 2008 11:11:11 PST") and date(1)'s
/// "[day-name [","]] month day hh:mm[:ss] zone year"
/// ("Mon Jul 21 00:00:00 UTC 2008"):
/// - the day name (Mon to Sun) is not checked against the date; the day has
///   one or two digits; the month is a three-letter or full English name;
///   names are read in any case;
/// - a year of four or more digits from 1900 to 9999 ("2003", "02003"), or
///   a two-digit year (00 to 49 is 2000 to 2049, 50 to 99 is 1950 to 1999)
///   or a three-digit one (1900 added);
/// - the zone is "+hhmm" / "-hhmm" (mm up to 59, hh up to 99 as the grammar
///   has it), "GMT+hh:mm" / "GMT-hh:mm" read the same way, or UT, GMT, EST,
///   EDT, CST, CDT, MST, MDT, PST or PDT; any other run of letters
///   (military letters, unknown names) and "-0000" stand for an unknown
///   local zone and are read as UTC;
/// - white space (space, tab, line breaks) and comments in parentheses may
///   stand around and between the parts; some must separate date(1)'s zone
///   from its year.
/// Fields must name a real time: second 60 is taken as a leap second and
/// read as the second after 59, which is what PostgreSQL and POSIX clocks
/// make of it. The result keeps a numeric offset with an empty zone; a named
/// US zone keeps its name, and the UTC forms have zone "UTC". Absent for any
/// other text.
std::optional<Timestamp> ParseRFC5322(std::string_view text);

}  // namespace drumo
