/*
 * Turns the server's timestamp text into an instant plus the offset and zone name it was written
 * with. The text is read strictly left to right by a cursor, the fields are range-checked once all
 * of it is consumed, and the local time is then shifted to UTC. The zone name is looked up last,
 * because the lookup needs that UTC instant.
 */
#include "internal/database/pq/value.h"

#include <optional>

#include "internal/common/format.h"
#include "internal/zone/zoneinfo.h"

namespace drumo::database {

namespace {

// A cursor over the text that reads fixed-width digit fields.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool Done() const { return pos_ == s_.size(); }
  bool Peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  bool Take(char c) {
    if (!Peek(c)) return false;
    ++pos_;
    return true;
  }
  bool Take(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  // Reads between min and max decimal digits into value; false without one.
  bool Digits(size_t min, size_t max, int64_t& value, size_t* count = nullptr) {
    // Stops at max even if more digits follow, so the caller's next Take or Done rejects a field
    // that is too long. Digits read before a failure stay consumed; there is no way back.
    size_t n = 0;
    value = 0;
    while (n < max && pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
      value = value * 10 + (s_[pos_] - '0');
      ++pos_;
      ++n;
    }
    if (count != nullptr) *count = n;
    return n >= min;
  }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// A parsed value, and whether its text carried an offset (a column with time zone).
struct Parsed {
  Timestamp time;
  // Needed because "+00" and no offset both give offset 0, yet only the former gets a zone name.
  bool hasOffset = false;
};

std::optional<Parsed> parse(std::string_view text) {
  Reader r(text);
  int64_t year, month, day, hour, minute, second;
  if (!r.Digits(4, 7, year) || !r.Take('-') || !r.Digits(2, 2, month) || !r.Take('-') || !r.Digits(2, 2, day) ||
      !r.Take(' ') || !r.Digits(2, 2, hour) || !r.Take(':') || !r.Digits(2, 2, minute) || !r.Take(':') ||
      !r.Digits(2, 2, second)) {
    return std::nullopt;
  }
  int64_t nanos = 0;
  if (r.Take('.')) {
    size_t n;
    if (!r.Digits(1, 9, nanos, &n)) return std::nullopt;
    // Pads to nine digits: ".1234" reads as 1234 with n = 4, and five more tens make 123400000.
    for (; n < 9; ++n) nanos *= 10;
  }
  Parsed p;
  int64_t offset = 0;
  if (r.Peek('+') || r.Peek('-')) {
    int sign = r.Peek('-') ? -1 : 1;
    r.Take(sign < 0 ? '-' : '+');
    int64_t oh, om = 0, os = 0;
    if (!r.Digits(2, 2, oh)) return std::nullopt;
    if (r.Take(':')) {
      if (!r.Digits(2, 2, om)) return std::nullopt;
      if (r.Take(':') && !r.Digits(2, 2, os)) return std::nullopt;
    }
    if (om > 59 || os > 59) return std::nullopt;
    // The sign covers the minutes and seconds too: "-03:30" is -(10800 + 1800) = -12600.
    offset = sign * (oh * 3600 + om * 60 + os);
    p.hasOffset = true;
  }
  // Year 1 BC is astronomical year 0.
  if (r.Take(" BC")) year = 1 - year;
  if (!r.Done()) return std::nullopt;
  // Month is tested before DaysInMonth uses it, and year is already astronomical here, so leap
  // days BC are judged by the converted year.
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, static_cast<int>(month)) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }
  int64_t local = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                  hour * 3600 + minute * 60 + second;
  // 14:49:57+02 is stored as 12:49:57 UTC, with 7200 kept in offset.
  p.time.seconds = local - offset;
  p.time.nanos = static_cast<int32_t>(nanos);
  p.time.offset = static_cast<int32_t>(offset);
  return p;
}

bool isUTCName(const std::string& name) {
  return name == "UTC" || name == "Etc/UCT" || name == "Etc/UTC" || name == "Etc/Zulu" || name == "Etc/Universal";
}

}  // namespace

Result<Timestamp> ParseTimestampText(std::string_view text, const std::string& serverZone) {
  if (text == "infinity") return Timestamp::Infinite();
  if (text == "-infinity") return Timestamp::MinusInfinite();
  std::optional<Parsed> p = parse(text);
  if (!p) return Error{Sprintf("cannot parse \"%s\" as a timestamp", {text})};
  if (p->hasOffset) p->time.zone = ZoneAbbreviation(serverZone, p->time.seconds, p->time.offset);
  return p->time;
}

std::string ZoneAbbreviation(const std::string& name, int64_t seconds, int32_t offset) {
  if (isUTCName(name)) return offset == 0 ? "UTC" : "";
  const ZoneRules* zone = ZoneDatabase::System().Find(name);
  if (zone == nullptr) return "";
  const LocalTimeType& type = zone->At(seconds);
  // A server zone whose local rules disagree with the written offset yields no name rather than a
  // wrong one.
  return type.offset == offset ? type.abbreviation : "";
}

}  // namespace drumo::database
