#include "internal/common/rfc3339.h"

#include "internal/common/ascii.h"

namespace drumo {
namespace {

// Reads exactly n digits at s[pos] and advances pos.
bool digits(std::string_view s, size_t& pos, size_t n, int& value) {
  // pos never passes s.size(), so this subtraction cannot wrap.
  if (s.size() - pos < n) return false;
  value = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!IsDigit(s[pos + i])) return false;
    value = value * 10 + (s[pos + i] - '0');
  }
  pos += n;
  return true;
}

bool literal(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// Reads "YYYY-MM-DD", separator, "HH:MM:SS" into the seconds since the epoch
// of that local date and time. Fields must be in range (no leap second).
bool localDateTime(std::string_view s, size_t& pos, char separator, int64_t& local) {
  int year, month, day, hour, minute, second;
  if (!digits(s, pos, 4, year) || !literal(s, pos, '-') || !digits(s, pos, 2, month) || !literal(s, pos, '-') ||
      !digits(s, pos, 2, day) || !literal(s, pos, separator) || !digits(s, pos, 2, hour) || !literal(s, pos, ':') ||
      !digits(s, pos, 2, minute) || !literal(s, pos, ':') || !digits(s, pos, 2, second))
    return false;
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 ||
      second > 59)
    return false;
  local = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
          minute * 60 + second;
  return true;
}

// Reads a numeric offset, "+HH:MM" / "-HH:MM" or without the colon, hours
// up to 23 and minutes up to 59, into seconds east of UTC.
bool numericOffset(std::string_view s, size_t& pos, bool colon, int32_t& offset) {
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return false;
  int sign = s[pos] == '-' ? -1 : 1;
  ++pos;
  int hours, minutes;
  if (!digits(s, pos, 2, hours) || (colon && !literal(s, pos, ':')) || !digits(s, pos, 2, minutes)) return false;
  if (hours > 23 || minutes > 59) return false;
  offset = sign * (hours * 3600 + minutes * 60);
  return true;
}

}  // namespace

std::optional<Timestamp> ParseRFC3339(std::string_view s) {
  size_t pos = 0;
  int64_t local;
  if (!localDateTime(s, pos, 'T', local)) return std::nullopt;

  int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    for (; pos < s.size() && IsDigit(s[pos]); ++pos)
      if (pos - start < 9) nanos = nanos * 10 + (s[pos] - '0');
    size_t count = pos - start;
    if (count == 0) return std::nullopt;
    for (size_t i = count; i < 9; ++i) nanos *= 10;
  }

  Timestamp t;
  if (literal(s, pos, 'Z')) {
    t.zone = "UTC";
  } else if (!numericOffset(s, pos, true, t.offset)) {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  t.seconds = local - t.offset;
  t.nanos = nanos;
  return t;
}

std::optional<Timestamp> ParseSpacedISO8601(std::string_view s) {
  size_t pos = 0;
  int64_t local;
  Timestamp t;
  if (!localDateTime(s, pos, ' ', local) || !literal(s, pos, ' ') || !numericOffset(s, pos, false, t.offset) ||
      pos != s.size())
    return std::nullopt;
  t.seconds = local - t.offset;
  return t;
}

}  // namespace drumo
