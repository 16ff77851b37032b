/*
 * Tests the conversion of the server's timestamp text into a Timestamp, and the lookup of a zone's
 * abbreviation for a given instant and offset. Both are driven by tables of cases whose expected
 * instants are built from calendar fields, and a trace names the case that failed. The last test
 * also checks that a lookup leaves the process's own time zone as it was.
 */
#include "internal/database/value.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace drumo::database {
namespace {

// Takes the fields as UTC, so a caller must already have subtracted any offset. For example,
// at(2026, 8, 2, 12, 49, 57) is 20667 days * 86400 + 46197 = 1785674997.
int64_t at(int64_t y, unsigned mo, unsigned d, int64_t h = 0, int64_t mi = 0, int64_t s = 0) {
  return DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

TEST(ParseTimestampTextTest, ServerForms) {
  struct Case {
    const char* text;
    Timestamp want;  // zone as given by a server zone of "UTC"
  };
  // The wanted instant is the local time minus the offset: 00:00:00 at +00:53:28 (3208 s) is
  // 23:06:32 on the day before. Fractions are scaled to nanoseconds, so .1234 gives 123400000. The
  // zone name is kept only where the written offset is the one UTC has.
  const Case cases[] = {
      {"2026-08-02 14:49:57.1234+02", {at(2026, 8, 2, 12, 49, 57), 123400000, 7200, ""}},
      {"2026-08-02 14:49:57+00", {at(2026, 8, 2, 14, 49, 57), 0, 0, "UTC"}},
      {"2026-01-01 00:00:00.000001-03:30", {at(2026, 1, 1, 3, 30), 1000, -12600, ""}},
      {"1890-01-01 00:00:00+00:53:28", {at(1889, 12, 31, 23, 6, 32), 0, 3208, ""}},
      {"2024-02-29 23:59:59.999999+05:30", {at(2024, 2, 29, 18, 29, 59), 999999000, 19800, ""}},
      // Without an offset (a column without time zone): offset zero, no zone name.
      {"2026-08-02 14:49:57.5", {at(2026, 8, 2, 14, 49, 57), 500000000, 0, ""}},
      // 44 BC is astronomical year -43.
      {"0044-03-15 12:00:00+00 BC", {at(-43, 3, 15, 12), 0, 0, "UTC"}},
      {"10000-01-01 00:00:00+00", {at(10000, 1, 1), 0, 0, "UTC"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Timestamp> got = ParseTimestampText(c.text, "UTC");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseTimestampTextTest, RejectsWhatIsNoTimestamp) {
  // Near misses of the accepted forms: 2026 has no 29 February, unlike 2024 above, ten fractional
  // digits are finer than a nanosecond, and an offset needs two digits for its hours.
  const char* cases[] = {
      "",
      "abc",
      "infinity",
      "-infinity",
      "2026-08-02",
      "2026-08-02T14:49:57Z",
      "2026-13-01 00:00:00+00",
      "2026-02-29 00:00:00+00",
      "2026-08-02 24:00:00+00",
      "2026-08-02 14:49:57.+00",
      "2026-08-02 14:49:57.1234567891+00",
      "2026-08-02 14:49:57+2",
      "2026-08-02 14:49:57+02 AD",
      "2026-08-02 14:49:57+02 ",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    Result<Timestamp> got = ParseTimestampText(text, "UTC");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, std::string("cannot parse \"") + text + "\" as a timestamp");
  }
}

TEST(ZoneAbbreviationTest, NamesOnlyAZoneWithTheSameOffset) {
  const int64_t january = at(2026, 1, 15, 12);
  const int64_t july = at(2026, 7, 15, 12);
  struct Case {
    const char* zone;
    int64_t seconds;
    int32_t offset;
    const char* want;
  };
  // The name is given only if the zone really had that offset at that instant: Berlin in July is
  // at 7200, so 3600 yields nothing. "XYZ-5:30" is a POSIX rule, whose sign runs the other way and
  // so means 19800 east; the offset fits, yet no name is returned.
  const Case cases[] = {
      {"UTC", january, 0, "UTC"},
      {"Etc/UCT", january, 0, "UTC"},
      {"Etc/UTC", january, 0, "UTC"},
      {"Etc/Zulu", january, 0, "UTC"},
      {"Etc/Universal", january, 0, "UTC"},
      {"UTC", january, 3600, ""},
      {"Europe/Berlin", january, 3600, "CET"},
      {"Europe/Berlin", july, 7200, "CEST"},
      {"Europe/Berlin", july, 3600, ""},
      {"America/New_York", january, -18000, "EST"},
      {"Asia/Kolkata", july, 19800, "IST"},
      {"Nowhere/City", january, 0, ""},
      {"XYZ-5:30", january, 19800, ""},
      {"", january, 0, ""},
      // Names that would reach outside the zone database are never looked up.
      {"../../../etc/localtime", january, 0, ""},
      {"Europe/../Europe/Berlin", january, 3600, ""},
      {"/usr/share/zoneinfo/Europe/Berlin", january, 3600, ""},
      {"Europe", january, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    EXPECT_EQ(ZoneAbbreviation(c.zone, c.seconds, c.offset), c.want);
  }
}

TEST(ZoneAbbreviationTest, LeavesTheProcessZoneAlone) {
  setenv("TZ", "Asia/Tokyo", 1);
  EXPECT_EQ(ZoneAbbreviation("Europe/Berlin", at(2026, 1, 15), 3600), "CET");
  EXPECT_STREQ(std::getenv("TZ"), "Asia/Tokyo");
  // Shows that local time conversion still follows Tokyo, beyond the variable merely having its
  // old text.
  EXPECT_EQ(Now().offset, 9 * 3600);
  unsetenv("TZ");
  EXPECT_EQ(ZoneAbbreviation("Europe/Berlin", at(2026, 1, 15), 3600), "CET");
  // An unset TZ must stay unset; one put back as an empty string would be non-null here.
  EXPECT_EQ(std::getenv("TZ"), nullptr);
}

}  // namespace
}  // namespace drumo::database
