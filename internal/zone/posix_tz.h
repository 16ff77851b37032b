// POSIX TZ rules such as "CET-1CEST,M3.5.0,M10.5.0/3": standard time and,
// optionally, daylight-saving time between two yearly dates. Zone files end
// with one, which holds for the instants after their last transition.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace drumo {

/// Local time in a zone at some instant: the offset, whether it is
/// daylight-saving time, and the zone's abbreviation for it ("CEST"; zones
/// without a name of their own use their offset, such as "+0530" or "-03").
struct LocalTimeType {
  int32_t offset = 0;  // seconds east of UTC
  bool isdst = false;
  std::string abbreviation;
  bool operator==(const LocalTimeType&) const = default;
};

/// A parsed rule. Immutable once parsed, so safe to share between threads.
class PosixTZ {
 public:
  /// The rule in text; nullopt when text is not one. Besides POSIX, rule
  /// times may be negative or beyond 24 hours (up to 167), as zone files use.
  /// Daylight-saving time named without dates changes on the second Sunday
  /// of March and the first Sunday of November, as the C library assumes.
  static std::optional<PosixTZ> Parse(std::string_view text);

  /// The local time type in effect at the instant (Unix seconds).
  const LocalTimeType& At(int64_t seconds) const;

 private:
  // A yearly date and time of day, local time, at which the zone changes.
  struct Change {
    enum class Kind { Julian1, Julian0, MonthWeekDay } kind = Kind::MonthWeekDay;
    int day = 0;  // n of "Jn" (1 to 365) and of "n" (0 to 365); d of "Mm.w.d" (0 is Sunday)
    int month = 0, week = 0;
    int32_t time = 7200;  // seconds after local midnight
  };
  // The instant of change c in year while the zone is offset east of UTC.
  static int64_t changeAt(const Change& c, int64_t year, int32_t offset);

  LocalTimeType std_, dst_;
  bool hasDst_ = false;
  Change start_, end_;
};

}  // namespace drumo
