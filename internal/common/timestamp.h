// Instants with a UTC offset, as the database and the output use them.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace drumo {

/// An instant (Unix seconds plus nanoseconds) seen in a zone with a fixed
/// offset. zone is the zone's abbreviation ("UTC", "CET"); empty when the
/// zone has no name, in which case the offset stands for it. PostgreSQL's
/// infinity and -infinity are the instants after and before every other
/// (Infinite() and MinusInfinite()): seconds at the ends of its range, so
/// they order as the server orders them.
struct Timestamp {
  int64_t seconds = 0;  // since 1970-01-01T00:00:00Z
  int32_t nanos = 0;    // 0 to 999999999
  int32_t offset = 0;   // seconds east of UTC
  std::string zone;
  bool operator==(const Timestamp&) const = default;

  static Timestamp Infinite() { return {std::numeric_limits<int64_t>::max(), 0, 0, ""}; }
  static Timestamp MinusInfinite() { return {std::numeric_limits<int64_t>::min(), 0, 0, ""}; }
  bool IsInfinite() const { return *this == Infinite() || *this == MinusInfinite(); }
};

/// A timestamp plus a presence flag; absent is SQL NULL.
struct NullTimestamp {
  Timestamp time;
  bool valid = false;
  bool operator==(const NullTimestamp&) const = default;
};

/// The local clock now, in the local zone.
Timestamp Now();

/// Default time text: "2026-08-02 14:49:57.1234 +0200 CEST"; the fraction
/// only when non-zero, trailing zeros removed; a zone without a name shows
/// its offset twice ("+0530 +0530"). The infinite instants read "infinity"
/// and "-infinity", as PostgreSQL writes them.
std::string FormatTime(const Timestamp& t);

/// Parameter text sent to the database: "2026-08-02 14:49:57.1234+02:00",
/// "Z" for a zero offset; "infinity" and "-infinity" for the infinite
/// instants, so that they go back as they came.
std::string FormatTimestampParam(const Timestamp& t);

/// The number of days in month (1 to 12) of a proleptic Gregorian year.
int DaysInMonth(int64_t year, int month);

/// Days since 1970-01-01 of a proleptic Gregorian date, and back.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);
void CivilFromDays(int64_t days, int64_t& year, unsigned& month, unsigned& day);

}  // namespace drumo
