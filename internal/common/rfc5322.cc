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

// Reads the two-digit field at pos, after any white space.
bool twoDigits(std::string_view s, size_t& pos, int& v) {
  if (!skipSpace(s, pos)) return false;
  std::string_view d = digitRun(s, pos);
  if (d.size() != 2) return false;
  v = value(d);
  return true;
}

}  // namespace

std::optional<Timestamp> ParseRFC5322(std::string_view s) {
  size_t pos = 0;
  if (!skipSpace(s, pos)) return std::nullopt;
  std::string_view dayName = letterRun(s, pos);
  if (!dayName.empty()) {
    if (!isDayName(dayName) || !skipSpace(s, pos) || !literal(s, pos, ',') || !skipSpace(s, pos))
      return std::nullopt;
  }

  std::string_view dayText = digitRun(s, pos);
  if (dayText.empty() || dayText.size() > 2 || !skipSpace(s, pos)) return std::nullopt;
  int month = monthNumber(letterRun(s, pos));
  if (month == 0 || !skipSpace(s, pos)) return std::nullopt;
  std::string_view yearText = digitRun(s, pos);
  if (yearText.size() < 2 || yearText.size() > 4) return std::nullopt;
  int year = value(yearText);
  if (yearText.size() == 2) {
    year += year < 50 ? 2000 : 1900;
  } else if (yearText.size() == 3) {
    year += 1900;
  } else if (year < 1900) {
    return std::nullopt;
  }

  int hour, minute, second = 0;
  if (!twoDigits(s, pos, hour) || !skipSpace(s, pos) || !literal(s, pos, ':') || !twoDigits(s, pos, minute) ||
      !skipSpace(s, pos))
    return std::nullopt;
  if (literal(s, pos, ':') && !(twoDigits(s, pos, second) && skipSpace(s, pos))) return std::nullopt;
  int day = value(dayText);
  if (day < 1 || day > DaysInMonth(year, month) || hour > 23 || minute > 59 || second > 60) return std::nullopt;

  Timestamp t;
  if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    std::string_view digits = digitRun(s, pos);
    if (digits.size() != 4) return std::nullopt;
    int offHours = value(digits.substr(0, 2));
    int offMinutes = value(digits.substr(2));
    if (offHours > 23 || offMinutes > 59) return std::nullopt;
    t.offset = sign * (offHours * 3600 + offMinutes * 60);
    // "-0000" says the local zone is unknown; "+0000" is UTC by choice.
    if (t.offset == 0 && sign < 0) t.zone = "UTC";
  } else {
    std::string_view name = letterRun(s, pos);
    if (name.empty()) return std::nullopt;
    namedZone(name, t);
  }
  if (!skipSpace(s, pos) || pos != s.size()) return std::nullopt;

  // A leap second (60) lands on the next minute's first second.
  int64_t local = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                  hour * 3600 + minute * 60 + second;
  t.seconds = local - t.offset;
  return t;
}

}  // namespace drumo
