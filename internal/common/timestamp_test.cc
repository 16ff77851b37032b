#include "internal/common/timestamp.h"

#include <gtest/gtest.h>

namespace drumo {
namespace {

// 2026-08-02 12:49:57 UTC.
constexpr int64_t kInstant = 1785674997;

TEST(TimestampTest, FormatTime) {
  struct Case {
    const char* name;
    Timestamp t;
    const char* want;
  };
  const Case cases[] = {
      {"UTC, no fraction", {kInstant, 0, 0, "UTC"}, "2026-08-02 12:49:57 +0000 UTC"},
      {"trailing zeros dropped", {kInstant, 123400000, 0, "UTC"}, "2026-08-02 12:49:57.1234 +0000 UTC"},
      {"nanoseconds", {kInstant, 1, 0, "UTC"}, "2026-08-02 12:49:57.000000001 +0000 UTC"},
      {"all nine digits", {kInstant, 999999999, 0, "UTC"}, "2026-08-02 12:49:57.999999999 +0000 UTC"},
      {"CET", {kInstant, 0, 3600, "CET"}, "2026-08-02 13:49:57 +0100 CET"},
      {"CEST", {kInstant, 500000000, 7200, "CEST"}, "2026-08-02 14:49:57.5 +0200 CEST"},
      {"unnamed half-hour zone", {kInstant, 0, 19800, ""}, "2026-08-02 18:19:57 +0530 +0530"},
      {"negative offset", {kInstant, 0, -18000, "EST"}, "2026-08-02 07:49:57 -0500 EST"},
      {"negative unnamed", {kInstant, 0, -12600, ""}, "2026-08-02 09:19:57 -0330 -0330"},
      {"day before in the zone", {kInstant - 12 * 3600, 0, -3600, ""}, "2026-08-01 23:49:57 -0100 -0100"},
      {"before 1970", {-1, 0, 0, "UTC"}, "1969-12-31 23:59:59 +0000 UTC"},
      {"epoch, zone without name", {0, 0, 0, ""}, "1970-01-01 00:00:00 +0000 +0000"},
      {"infinity", Timestamp::Infinite(), "infinity"},
      {"-infinity", Timestamp::MinusInfinite(), "-infinity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatTime(c.t), c.want);
  }
}

TEST(TimestampTest, FormatTimestampParam) {
  struct Case {
    const char* name;
    Timestamp t;
    const char* want;
  };
  const Case cases[] = {
      {"UTC is Z", {kInstant, 0, 0, "UTC"}, "2026-08-02 12:49:57Z"},
      {"unnamed zero offset is Z", {kInstant, 0, 0, ""}, "2026-08-02 12:49:57Z"},
      {"east, own zone", {kInstant, 123400000, 7200, "CEST"}, "2026-08-02 14:49:57.1234+02:00"},
      {"west with minutes", {kInstant, 1000, -12600, ""}, "2026-08-02 09:19:57.000001-03:30"},
      {"half-hour east", {kInstant, 0, 19800, "IST"}, "2026-08-02 18:19:57+05:30"},
      {"infinity", Timestamp::Infinite(), "infinity"},
      {"-infinity", Timestamp::MinusInfinite(), "-infinity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatTimestampParam(c.t), c.want);
  }
}

TEST(TimestampTest, CivilDaysRoundTrip) {
  struct Case {
    int64_t year;
    unsigned month, day;
    int64_t days;
  };
  const Case cases[] = {
      {1970, 1, 1, 0}, {2000, 2, 29, 11016}, {1969, 12, 31, -1}, {2026, 8, 2, 20667}, {0, 3, 1, -719468},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.days);
    EXPECT_EQ(DaysFromCivil(c.year, c.month, c.day), c.days);
    int64_t y;
    unsigned m, d;
    CivilFromDays(c.days, y, m, d);
    EXPECT_EQ(y, c.year);
    EXPECT_EQ(m, c.month);
    EXPECT_EQ(d, c.day);
  }
}

}  // namespace
}  // namespace drumo
