#include "internal/common/timestamp.h"

#include <time.h>

#include <cstdint>
#include <string>

namespace drumo {

int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Howard Hinnant's civil calendar algorithms.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void CivilFromDays(int64_t z, int64_t& year, unsigned& month, unsigned& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = doy - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<int64_t>(yoe) + era * 400 + (month <= 2);
}

Timestamp Now() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm local;
  localtime_r(&ts.tv_sec, &local);
  Timestamp t;
  t.seconds = ts.tv_sec;
  t.nanos = static_cast<int32_t>(ts.tv_nsec);
  t.offset = static_cast<int32_t>(local.tm_gmtoff);
  // A zone known only by its offset has an abbreviation like "+0530"; keep
  // such names out so the offset is shown in their place.
  if (local.tm_zone != nullptr && local.tm_zone[0] != '+' && local.tm_zone[0] != '-') t.zone = local.tm_zone;
  return t;
}

namespace {

struct Civil {
  int64_t year;
  unsigned month, day, hour, minute, second;
};

Civil civilOf(const Timestamp& t) {
  int64_t local = t.seconds + t.offset;
  int64_t days = local / 86400;
  int64_t secs = local % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  Civil c{};
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<unsigned>(secs / 3600);
  c.minute = static_cast<unsigned>(secs / 60 % 60);
  c.second = static_cast<unsigned>(secs % 60);
  return c;
}

// Appends v in decimal, zero-padded to width digits. Every timestamp sent
// and printed goes through these, so they write digits themselves rather
// than through the C library's formatted printing, which costs several
// times as much.
void appendDigits(std::string& out, uint64_t v, int width) {
  char buf[20];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

std::string dateTime(const Civil& c) {
  std::string out;
  out.reserve(40);
  // Four characters at least, a minus sign among them (as "%04lld" would).
  if (c.year < 0) out.push_back('-');
  appendDigits(out, static_cast<uint64_t>(c.year < 0 ? -c.year : c.year), c.year < 0 ? 3 : 4);
  out.push_back('-');
  appendDigits(out, c.month, 2);
  out.push_back('-');
  appendDigits(out, c.day, 2);
  out.push_back(' ');
  appendDigits(out, c.hour, 2);
  out.push_back(':');
  appendDigits(out, c.minute, 2);
  out.push_back(':');
  appendDigits(out, c.second, 2);
  return out;
}

std::string fraction(int32_t nanos) {
  if (nanos == 0) return "";
  std::string f = ".";
  appendDigits(f, static_cast<uint64_t>(nanos), 9);
  while (f.back() == '0') f.pop_back();
  return f;
}

std::string offsetText(int32_t offset, bool colon) {
  int32_t a = offset < 0 ? -offset : offset;
  std::string out(1, offset < 0 ? '-' : '+');
  appendDigits(out, static_cast<uint64_t>(a / 3600), 2);
  if (colon) out.push_back(':');
  appendDigits(out, static_cast<uint64_t>(a / 60 % 60), 2);
  return out;
}

// "infinity" or "-infinity" for the infinite instants; empty otherwise.
std::string infinityText(const Timestamp& t) {
  if (t == Timestamp::Infinite()) return "infinity";
  if (t == Timestamp::MinusInfinite()) return "-infinity";
  return "";
}

}  // namespace

std::string FormatTime(const Timestamp& t) {
  if (t.IsInfinite()) return infinityText(t);
  std::string off = offsetText(t.offset, false);
  return dateTime(civilOf(t)) + fraction(t.nanos) + " " + off + " " + (t.zone.empty() ? off : t.zone);
}

std::string FormatTimestampParam(const Timestamp& t) {
  if (t.IsInfinite()) return infinityText(t);
  return dateTime(civilOf(t)) + fraction(t.nanos) + (t.offset == 0 ? "Z" : offsetText(t.offset, true));
}

}  // namespace drumo
