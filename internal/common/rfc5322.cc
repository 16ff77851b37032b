#include "internal/common/rfc5322.h"

#include <string>

#include "internal/common/ascii.h"

namespace drumo {
namespace {

// Folding white space. A decoded XML document has its line breaks as plain
// line feeds, so a line break counts wherever a space does.
bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Skips white space and comments (which nest, and in which a backslash quotes
// the next byte). False when a comment is not closed.
bool skipSpace(std::string_view s, size_t& pos) {
  size_t depth = 0;
  for (; pos < s.size(); ++pos) {
    char c = s[pos];
    if (depth == 0) {
      if (c == '(') {
        depth = 1;
      } else if (!isWhiteSpace(c)) {
        return true;
      }
    } else if (c == '\\') {
      ++pos;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    }
  }
  return depth == 0;
}

// The run of bytes of one class at pos; pos moves past it.
std::string_view run(std::string_view s, size_t& pos, bool (*in)(char)) {
  size_t start = pos;
  while (pos < s.size() && in(s[pos])) ++pos;
  return s.substr(start, pos - start);
}

std::string_view digitRun(std::string_view s, size_t& pos) { return run(s, pos, IsDigit); }
std::string_view letterRun(std::string_view s, size_t& pos) { return run(s, pos, IsAlpha); }

int value(std::string_view digits) {
  int v = 0;
  for (char c : digits) v = v * 10 + (c - '0');
  return v;
}

bool literal(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

std::string lower(std::string_view word) {
  std::string out(word);
  for (char& c : out) c = static_cast<char>(c | 0x20);  // letters only
  return out;
}

bool isDayName(std::string_view word) {
  static constexpr std::string_view kDays[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  std::string w = lower(word);
  for (std::string_view d : kDays) {
    if (w == d) return true;
  }
  return false;
}

// 1 to 12 for a three-letter or full English month name, 0 otherwise.
int monthNumber(std::string_view word) {
  static constexpr std::string_view kMonths[] = {"january", "february", "march",     "april",   "may",      "june",
                                                 "july",    "august",   "september", "october", "november", "december"};
  std::string w = lower(word);
  for (int i = 0; i < 12; ++i) {
    if (w == kMonths[i] || w == kMonths[i].substr(0, 3)) return i + 1;
  }
  return 0;
}

// Fills t's offset and zone from a zone name.
void namedZone(std::string_view word, Timestamp& t) {
  static constexpr struct {
    std::string_view name;
    int hours;
  } kZones[] = {{"EST", -5}, {"EDT", -4}, {"CST", -6}, {"CDT", -5}, {"MST", -7}, {"MDT", -6}, {"PST", -8}, {"PDT", -7}};
  std::string w = lower(word);
  for (const auto& z : kZones) {
    if (w == lower(z.name)) {
      t.offset = z.hours * 3600;
      t.zone = z.name;
      return;
    }
  }
  // UT and GMT, and every name the message standard leaves unknown (the
  // military letters among them), which it reads as -0000.
  t.offset = 0;
  t.zone = "UTC";
}

// Fills t's offset from two-digit hours and minutes. The grammar limits
// only the minutes, to 59; the hours go up to 99.
bool numericOffset(int sign, std::string_view hours, std::string_view minutes, Timestamp& t) {
  if (hours.size() != 2 || minutes.size() != 2 || value(minutes) > 59) return false;
  t.offset = sign * (value(hours) * 3600 + value(minutes) * 60);
  // "-0000" says the local zone is unknown; "+0000" is UTC by choice.
  if (t.offset == 0 && sign < 0) t.zone = "UTC";
  return true;
}

// The sign at pos (1 or -1, pos moves past it), or 0 when there is none.
int signAt(std::string_view s, size_t& pos) {
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return 0;
  return s[pos++] == '-' ? -1 : 1;
}

// Reads "+hhmm" / "-hhmm", a name, or "GMT+hh:mm" / "GMT-hh:mm", the
// offset as some feeds write it.
bool zone(std::string_view s, size_t& pos, Timestamp& t) {
  if (int sg = signAt(s, pos); sg != 0) {
    std::string_view digits = digitRun(s, pos);
    return digits.size() == 4 && numericOffset(sg, digits.substr(0, 2), digits.substr(2), t);
  }
  std::string_view name = letterRun(s, pos);
  if (name.empty()) return false;
  if (lower(name) == "gmt") {
    if (int sg = signAt(s, pos); sg != 0) {
      std::string_view hours = digitRun(s, pos);
      return literal(s, pos, ':') && numericOffset(sg, hours, digitRun(s, pos), t);
    }
  }
  namedZone(name, t);
  return true;
}

// Reads the two-digit field at pos, after any white space.
bool twoDigits(std::string_view s, size_t& pos, int& v) {
  if (!skipSpace(s, pos)) return false;
  std::string_view d = digitRun(s, pos);
  if (d.size() != 2) return false;
  v = value(d);
  return true;
}

// The fields of a date and time as written, not yet checked against the
// calendar.
struct Fields {
  int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
};

// Reads the day of the month: one or two digits.
bool dayOfMonth(std::string_view s, size_t& pos, Fields& f) {
  std::string_view d = digitRun(s, pos);
  if (d.empty() || d.size() > 2) return false;
  f.day = value(d);
  return true;
}

bool monthName(std::string_view s, size_t& pos, Fields& f) {
  f.month = monthNumber(letterRun(s, pos));
  return f.month != 0;
}

// Reads the year. Four or more digits are the year as written, leading
// zeros and all, from 1900 to 9999: a later year gets no publication date
// anyway, and stopping at four digits keeps the value from overflowing. Two
// digits are 2000 to 2049 (00 to 49) or 1950 to 1999 (50 to 99); three have
// 1900 added.
bool yearNumber(std::string_view s, size_t& pos, Fields& f) {
  std::string_view d = digitRun(s, pos);
  if (d.size() < 2) return false;
  if (d.size() == 2) {
    f.year = value(d) + (value(d) < 50 ? 2000 : 1900);
    return true;
  }
  if (d.size() == 3) {
    f.year = value(d) + 1900;
    return true;
  }
  while (d.size() > 4 && d.front() == '0') d.remove_prefix(1);
  if (d.size() > 4) return false;
  f.year = value(d);
  return f.year >= 1900;
}

// Reads "hh:mm[:ss]", white space allowed around the colons, and the white
// space after it.
bool timeOfDay(std::string_view s, size_t& pos, Fields& f) {
  if (!twoDigits(s, pos, f.hour) || !skipSpace(s, pos) || !literal(s, pos, ':') || !twoDigits(s, pos, f.minute) ||
      !skipSpace(s, pos))
    return false;
  return !literal(s, pos, ':') || (twoDigits(s, pos, f.second) && skipSpace(s, pos));
}

// Whether the digits at pos are followed by a colon: an hour, not a year.
bool hourAhead(std::string_view s, size_t pos) {
  digitRun(s, pos);
  return skipSpace(s, pos) && pos < s.size() && s[pos] == ':';
}

// Reads the date, time and zone after the day's name, in one of three
// orders: the standard's "2 Jun 2008 11:11 PST", and the orders feeds also
// write with the month first, "Jun 2 2008 11:11 PST" and date(1)'s
// "Jun 2 11:11:00 PST 2008". White space between parts is skipped; in the
// last, some must stand between the zone and the year.
bool dateTimeZone(std::string_view s, size_t& pos, Fields& f, Timestamp& t) {
  if (pos < s.size() && IsDigit(s[pos])) {
    return dayOfMonth(s, pos, f) && skipSpace(s, pos) && monthName(s, pos, f) && skipSpace(s, pos) &&
           yearNumber(s, pos, f) && timeOfDay(s, pos, f) && zone(s, pos, t);
  }
  if (!monthName(s, pos, f) || !skipSpace(s, pos) || !dayOfMonth(s, pos, f) || !skipSpace(s, pos)) return false;
  if (!hourAhead(s, pos)) return yearNumber(s, pos, f) && timeOfDay(s, pos, f) && zone(s, pos, t);
  if (!timeOfDay(s, pos, f) || !zone(s, pos, t)) return false;
  size_t zoneEnd = pos;
  return skipSpace(s, pos) && pos != zoneEnd && yearNumber(s, pos, f);
}

}  // namespace

std::optional<Timestamp> ParseRFC5322(std::string_view s) {
  size_t pos = 0;
  if (!skipSpace(s, pos)) return std::nullopt;
  // The day's name, with or without its comma.
  size_t start = pos;
  if (isDayName(letterRun(s, pos))) {
    if (!skipSpace(s, pos) || (literal(s, pos, ',') && !skipSpace(s, pos))) return std::nullopt;
  } else {
    pos = start;
  }

  Fields f;
  Timestamp t;
  if (!dateTimeZone(s, pos, f, t) || !skipSpace(s, pos) || pos != s.size()) return std::nullopt;
  if (f.day < 1 || f.day > DaysInMonth(f.year, f.month) || f.hour > 23 || f.minute > 59 || f.second > 60)
    return std::nullopt;

  // A leap second (60) lands on the next minute's first second.
  int64_t local = DaysFromCivil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day)) * 86400 +
                  f.hour * 3600 + f.minute * 60 + f.second;
  t.seconds = local - t.offset;
  return t;
}

}  // namespace drumo
