// sources: internal/common/rfc5322.cc internal/common/rfc3339.cc internal/common/publication_date.cc internal/common/timestamp.cc
// A parsed date-time has its fields in range, reads back the same when
// written again in the plainest form ("3 Jun 2003 09:39:21 +0200", or the
// zone's name) and in the month-first orders ("Jun 3 2003 09:39:21 +0200",
// "Jun 3 09:39:21 +0200 2003"), and as a publication date becomes
// parameter text that the RFC 3339 reader takes back (with a "T" for the
// space) to the same instant, with an offset the database accepts.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/common/publication_date.h"
#include "internal/common/rfc3339.h"
#include "internal/common/rfc5322.h"
#include "internal/common/timestamp.h"

namespace {

[[noreturn]] void fail(std::string_view in, const char* what) {
  std::fprintf(stderr, "%.*s: %s\n", static_cast<int>(in.size()), in.data(), what);
  std::abort();
}

void append2(std::string& out, int64_t v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// The orders a date-time is written in again.
enum class Order { kDayFirst, kMonthFirst, kYearLast };

// The date-time of t in the given order, as "D Mon YYYY hh:mm:ss zone" and
// so on; empty for a year beyond four digits, which only a leap second on
// the last day of 9999 reaches.
std::string plain(const drumo::Timestamp& t, Order order) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int64_t local = t.seconds + t.offset;
  int64_t days = local / 86400, secs = local % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  int64_t year;
  unsigned month, day;
  drumo::CivilFromDays(days, year, month, day);
  if (year > 9999) return "";
  std::string time;
  append2(time, secs / 3600);
  time += ":";
  append2(time, secs / 60 % 60);
  time += ":";
  append2(time, secs % 60);
  std::string zone = t.zone;
  if (zone.empty()) {
    int32_t off = t.offset < 0 ? -t.offset : t.offset;
    zone = t.offset < 0 ? "-" : "+";
    append2(zone, off / 3600);
    append2(zone, off / 60 % 60);
  }
  std::string d = std::to_string(day), m = kMonths[month - 1], y = std::to_string(year);
  switch (order) {
    case Order::kDayFirst:
      return d + " " + m + " " + y + " " + time + " " + zone;
    case Order::kMonthFirst:
      return m + " " + d + " " + y + " " + time + " " + zone;
    case Order::kYearLast:
      return m + " " + d + " " + time + " " + zone + " " + y;
  }
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<drumo::Timestamp> t = drumo::ParseRFC5322(text);
  if (t) {
    // Offsets up to 99:59 either way.
    constexpr int64_t kBeyondOffset = 100 * 3600;
    if (t->nanos != 0 || t->offset <= -kBeyondOffset || t->offset >= kBeyondOffset) fail(text, "field out of range");
    // 1900-01-01 at +99:59 down to 9999-12-31 23:59:60 at -99:59.
    if (t->seconds < -2208988800 - kBeyondOffset || t->seconds > 253402300800 + kBeyondOffset)
      fail(text, "year out of range");
    for (Order order : {Order::kDayFirst, Order::kMonthFirst, Order::kYearLast}) {
      std::string again = plain(*t, order);
      if (!again.empty() && drumo::ParseRFC5322(again) != t) fail(text, ("does not read back as " + again).c_str());
    }
  }

  std::optional<drumo::Timestamp> p = drumo::ParsePublicationDate(text);
  if (!p) {
    // Of the RFC 5322 dates (years from 1900), only those within a day of the
    // end of 9999 are left without a publication date.
    if (t && t->seconds < 253402300800 - 86400) fail(text, "an RFC 5322 date is no publication date");
    return 0;
  }
  if (p->offset < -(15 * 3600 + 59 * 60) || p->offset > 15 * 3600 + 59 * 60) fail(text, "offset the store refuses");
  std::string param = drumo::FormatTimestampParam(*p);
  // A year outside 0000 to 9999 (a leap second ending 9999, an RFC 3339 date
  // early in 0000 moved to UTC) has no RFC 3339 form to read back.
  if (param.size() < 11 || param[10] != ' ' || param[0] == '-') return 0;
  param[10] = 'T';
  std::optional<drumo::Timestamp> back = drumo::ParseRFC3339(param);
  if (!back || back->seconds != p->seconds || back->nanos != p->nanos || back->offset != p->offset) {
    fail(text, ("parameter text " + param + " does not read back").c_str());
  }
  return 0;
}
