#include "internal/zone/posix_tz.h"

#include <gtest/gtest.h>

#include "internal/common/timestamp.h"
#include "tests/support/civil_time.h"

namespace drumo {
namespace {

using testing::at;

// Each rule around its changes: the last second before and the first after.
TEST(PosixTZTest, LocalTimeAroundTheChanges) {
  struct Case {
    const char* name;
    const char* rule;
    int64_t seconds;
    LocalTimeType want;
  };
  const char* berlin = "CET-1CEST,M3.5.0,M10.5.0/3";
  const char* newYork = "EST5EDT,M3.2.0,M11.1.0";
  const char* sydney = "AEST-10AEDT,M10.1.0,M4.1.0/3";
  const char* dublin = "IST-1GMT0,M10.5.0,M3.5.0/1";
  const char* nuuk = "<-02>2<-01>,M3.5.0/-1,M10.5.0/0";
  const char* jerusalem = "IST-2IDT,M3.4.4/26,M10.5.0";
  const Case cases[] = {
      // Last Sunday of March at 02:00 CET, last Sunday of October (the
      // fourth that year) at 03:00 CEST.
      {"Berlin before summer", berlin, at(2026, 3, 29, 0, 59, 59), {3600, false, "CET"}},
      {"Berlin summer begins", berlin, at(2026, 3, 29, 1), {7200, true, "CEST"}},
      {"Berlin before winter", berlin, at(2026, 10, 25, 0, 59, 59), {7200, true, "CEST"}},
      {"Berlin winter begins", berlin, at(2026, 10, 25, 1), {3600, false, "CET"}},
      {"Berlin far future", berlin, at(294276, 7, 1), {7200, true, "CEST"}},
      {"Berlin far past", berlin, at(-4000, 1, 1), {3600, false, "CET"}},
      // Second Sunday of March, first Sunday of November, 02:00 local.
      {"New York before summer", newYork, at(2026, 3, 8, 6, 59, 59), {-18000, false, "EST"}},
      {"New York summer begins", newYork, at(2026, 3, 8, 7), {-14400, true, "EDT"}},
      {"New York before winter", newYork, at(2026, 11, 1, 5, 59, 59), {-14400, true, "EDT"}},
      {"New York winter begins", newYork, at(2026, 11, 1, 6), {-18000, false, "EST"}},
      // Summer spans the new year: ends the first Sunday of April at 03:00
      // AEDT, begins the first Sunday of October at 02:00 AEST.
      {"Sydney before winter", sydney, at(2026, 4, 4, 15, 59, 59), {39600, true, "AEDT"}},
      {"Sydney winter begins", sydney, at(2026, 4, 4, 16), {36000, false, "AEST"}},
      {"Sydney before summer", sydney, at(2026, 10, 3, 15, 59, 59), {36000, false, "AEST"}},
      {"Sydney summer begins", sydney, at(2026, 10, 3, 16), {39600, true, "AEDT"}},
      {"Sydney new year's eve", sydney, at(2026, 12, 31, 23, 59, 59), {39600, true, "AEDT"}},
      {"Sydney new year", sydney, at(2027, 1, 1), {39600, true, "AEDT"}},
      // Winter is the daylight-saving time, one hour behind standard time.
      {"Dublin summer", dublin, at(2026, 7, 1), {3600, false, "IST"}},
      {"Dublin before winter", dublin, at(2026, 10, 25, 0, 59, 59), {3600, false, "IST"}},
      {"Dublin winter begins", dublin, at(2026, 10, 25, 1), {0, true, "GMT"}},
      {"Dublin before summer", dublin, at(2026, 3, 29, 0, 59, 59), {0, true, "GMT"}},
      {"Dublin summer begins", dublin, at(2026, 3, 29, 1), {3600, false, "IST"}},
      // A change at -1:00, the evening before the last Sunday of March.
      {"Nuuk before summer", nuuk, at(2026, 3, 29, 0, 59, 59), {-7200, false, "-02"}},
      {"Nuuk summer begins", nuuk, at(2026, 3, 29, 1), {-3600, true, "-01"}},
      {"Nuuk winter begins", nuuk, at(2026, 10, 25, 1), {-7200, false, "-02"}},
      // At 26:00 of the fourth Thursday of March: 02:00 on the Friday after.
      {"Jerusalem before summer", jerusalem, at(2026, 3, 26, 23, 59, 59), {7200, false, "IST"}},
      {"Jerusalem summer begins", jerusalem, at(2026, 3, 27), {10800, true, "IDT"}},
      {"Jerusalem winter begins", jerusalem, at(2026, 10, 24, 23), {7200, false, "IST"}},
      // Half-hour daylight saving time with its own offset.
      {"Lord Howe summer", "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", at(2026, 1, 1), {39600, true, "+11"}},
      {"Lord Howe winter", "<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", at(2026, 7, 1), {37800, false, "+1030"}},
      // Jn never counts 29 February; n counts from 0 and does.
      {"J60 is 1 March", "<+00>0<+01>,J60/0,J300/0", at(2024, 2, 29, 23, 59, 59), {0, false, "+00"}},
      {"J60 begins", "<+00>0<+01>,J60/0,J300/0", at(2024, 3, 1), {3600, true, "+01"}},
      {"J300 is 27 October", "<+00>0<+01>,J60/0,J300/0", at(2024, 10, 26, 22, 59, 59), {3600, true, "+01"}},
      {"J300 ends", "<+00>0<+01>,J60/0,J300/0", at(2024, 10, 26, 23), {0, false, "+00"}},
      {"day 59 of a leap year", "<+00>0<+01>,59/0,299/0", at(2024, 2, 29), {3600, true, "+01"}},
      {"day 299 of a leap year", "<+00>0<+01>,59/0,299/0", at(2024, 10, 25, 22, 59, 59), {3600, true, "+01"}},
      {"day 299 ends", "<+00>0<+01>,59/0,299/0", at(2024, 10, 25, 23), {0, false, "+00"}},
      {"day 59 of another year", "<+00>0<+01>,59/0,299/0", at(2025, 2, 28, 23, 59, 59), {0, false, "+00"}},
      // Daylight saving time all year (from 00:00 standard time on 1 January,
      // reckoned in the year of the instant in UTC, as the C library does).
      {"all year, January", "EST5EDT,0/0,J365/25", at(2026, 1, 1, 5), {-14400, true, "EDT"}},
      {"all year, December", "EST5EDT,0/0,J365/25", at(2026, 12, 31, 23, 59, 59), {-14400, true, "EDT"}},
      // Named without dates: the second Sunday of March.
      {"default dates", "EST5EDT", at(2026, 3, 8, 7), {-14400, true, "EDT"}},
      {"standard time only", "<+0530>-5:30", at(2026, 7, 1), {19800, false, "+0530"}},
      {"offset with seconds", "LMT-0:53:28", at(1890, 1, 1), {3208, false, "LMT"}},
      {"UTC", "UTC0", at(2026, 7, 1), {0, false, "UTC"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<PosixTZ> tz = PosixTZ::Parse(c.rule);
    ASSERT_TRUE(tz);
    EXPECT_EQ(tz->At(c.seconds), c.want);
  }
}

TEST(PosixTZTest, RejectsWhatIsNoRule) {
  const char* cases[] = {
      "",
      "CET",
      "CE-1",
      "<+5>-5",
      "<+05-5",
      "<+0 5>-5",
      "CET-25",
      "CET-1:60",
      "CET-1 ",
      "CET-1CEST,M3.5.0",
      "CET-1CEST,M3.5.0,M10.5.0,",
      "CET-1CEST,M13.5.0,M10.5.0",
      "CET-1CEST,M0.5.0,M10.5.0",
      "CET-1CEST,M3.6.0,M10.5.0",
      "CET-1CEST,M3.0.0,M10.5.0",
      "CET-1CEST,M3.5.7,M10.5.0",
      "CET-1CEST,J0,J100",
      "CET-1CEST,J366,J100",
      "CET-1CEST,366,1",
      "CET-1CEST,M3.5.0/168,M10.5.0",
      "CET-1CEST,M3.5.0/,M10.5.0",
      "CET-1CEST,M3.5,M10.5.0",
  };
  for (const char* rule : cases) {
    SCOPED_TRACE(rule);
    EXPECT_FALSE(PosixTZ::Parse(rule));
  }
}

}  // namespace
}  // namespace drumo
