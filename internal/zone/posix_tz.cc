#include "internal/zone/posix_tz.h"

#include "internal/common/ascii.h"
#include "internal/common/timestamp.h"

namespace drumo {

namespace {

// A cursor over a rule's text.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool Done() const { return pos_ == s_.size(); }
  char Peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  bool Take(char c) {
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }

  // A zone name: three or more letters, or "<...>" around three or more
  // letters, digits, "+" and "-" ("<+0530>" names the zone "+0530").
  bool Name(std::string& name) {
    size_t begin = pos_;
    if (Take('<')) {
      while (IsAlpha(Peek()) || IsDigit(Peek()) || Peek() == '+' || Peek() == '-') ++pos_;
      name = s_.substr(begin + 1, pos_ - begin - 1);
      return Take('>') && name.size() >= 3;
    }
    while (IsAlpha(Peek())) ++pos_;
    name = s_.substr(begin, pos_ - begin);
    return name.size() >= 3;
  }

  // Between one and max decimal digits, at most limit.
  bool Number(size_t max, int limit, int& value) {
    size_t n = 0;
    value = 0;
    while (n < max && IsDigit(Peek())) {
      value = value * 10 + (s_[pos_++] - '0');
      ++n;
    }
    return n > 0 && value <= limit;
  }

  // [+-]hh[:mm[:ss]] in seconds, hours up to maxHours.
  bool Clock(int maxHours, int32_t& seconds) {
    int sign = Take('-') ? -1 : 1;
    if (sign > 0) Take('+');
    int h, m = 0, s = 0;
    if (!Number(3, maxHours, h)) return false;
    if (Take(':')) {
      if (!Number(2, 59, m)) return false;
      if (Take(':') && !Number(2, 59, s)) return false;
    }
    seconds = sign * (h * 3600 + m * 60 + s);
    return true;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

int64_t floorDiv(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

bool isLeap(int64_t year) { return DaysInMonth(year, 2) == 29; }

}  // namespace

std::optional<PosixTZ> PosixTZ::Parse(std::string_view text) {
  Reader r(text);
  PosixTZ tz;
  // Offsets are written west of UTC; keep them east, as everywhere else.
  int32_t west;
  if (!r.Name(tz.std_.abbreviation) || !r.Clock(24, west)) return std::nullopt;
  tz.std_.offset = -west;
  if (r.Done()) return tz;

  tz.hasDst_ = true;
  tz.dst_.isdst = true;
  if (!r.Name(tz.dst_.abbreviation)) return std::nullopt;
  tz.dst_.offset = tz.std_.offset + 3600;
  if (r.Peek() != ',' && !r.Done()) {
    if (!r.Clock(24, west)) return std::nullopt;
    tz.dst_.offset = -west;
  }
  if (r.Done()) {
    tz.start_ = {Change::Kind::MonthWeekDay, 0, 3, 2, 7200};
    tz.end_ = {Change::Kind::MonthWeekDay, 0, 11, 1, 7200};
    return tz;
  }

  auto change = [&r](Change& c) {
    if (!r.Take(',')) return false;
    if (r.Take('J')) {
      c.kind = Change::Kind::Julian1;
      if (!r.Number(3, 365, c.day) || c.day < 1) return false;
    } else if (r.Take('M')) {
      c.kind = Change::Kind::MonthWeekDay;
      if (!r.Number(2, 12, c.month) || c.month < 1 || !r.Take('.') || !r.Number(1, 5, c.week) || c.week < 1 ||
          !r.Take('.') || !r.Number(1, 6, c.day)) {
        return false;
      }
    } else {
      c.kind = Change::Kind::Julian0;
      if (!r.Number(3, 365, c.day)) return false;
    }
    return !r.Take('/') || r.Clock(167, c.time);
  };
  if (!change(tz.start_) || !change(tz.end_) || !r.Done()) return std::nullopt;
  return tz;
}

int64_t PosixTZ::changeAt(const Change& c, int64_t year, int32_t offset) {
  const int64_t january1 = DaysFromCivil(year, 1, 1);
  int64_t day = january1;
  switch (c.kind) {
    case Change::Kind::Julian1:
      // Day 60 is always 1 March: 29 February is never counted.
      day += c.day - 1 + (c.day >= 60 && isLeap(year));
      break;
    case Change::Kind::Julian0:
      day += c.day;
      break;
    case Change::Kind::MonthWeekDay: {
      const unsigned month = static_cast<unsigned>(c.month);
      const int64_t first = DaysFromCivil(year, month, 1);
      const int weekday = static_cast<int>(((first + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
      int d = (c.day - weekday + 7) % 7;
      // Week 5 means the last such day of the month.
      for (int week = 1; week < c.week && d + 7 < DaysInMonth(year, c.month); ++week) d += 7;
      day = first + d;
      break;
    }
  }
  return day * 86400 + c.time - offset;
}

const LocalTimeType& PosixTZ::At(int64_t seconds) const {
  if (!hasDst_) return std_;
  // Both changes are taken in the instant's year in UTC, as the C library
  // does; start after end means daylight-saving time spans the new year.
  int64_t year;
  unsigned month, day;
  CivilFromDays(floorDiv(seconds, 86400), year, month, day);
  const int64_t start = changeAt(start_, year, std_.offset);
  const int64_t end = changeAt(end_, year, dst_.offset);
  const bool inDst = start > end ? seconds < end || seconds >= start : seconds >= start && seconds < end;
  return inDst ? dst_ : std_;
}

}  // namespace drumo
