#include "internal/database/pq/value.h"

#include <gtest/gtest.h>

#include <time.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/civil_time.h"

namespace drumo::database {
namespace {

using testing::at;

TEST(ParseTimestampTextTest, ServerForms) {
  struct Case {
    const char* text;
    Timestamp want;  // zone as given by a server zone of "UTC"
  };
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
      // Either column type writes its infinities so; they carry no zone.
      {"infinity", Timestamp::Infinite()},
      {"-infinity", Timestamp::MinusInfinite()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Timestamp> got = ParseTimestampText(c.text, "UTC");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseTimestampTextTest, RejectsWhatIsNoTimestamp) {
  const char* cases[] = {
      "",
      "abc",
      "Infinity",
      "+infinity",
      "infinity ",
      "-infinity+00",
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

// A zone name and an instant with the offset the server wrote for it, and
// the abbreviation wanted.
struct ZoneCase {
  const char* zone;
  int64_t seconds;
  int32_t offset;
  const char* want;
};

TEST(ZoneAbbreviationTest, NamesOnlyAZoneWithTheSameOffset) {
  const int64_t january = at(2026, 1, 15, 12);
  const int64_t july = at(2026, 7, 15, 12);
  const ZoneCase cases[] = {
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
  for (const ZoneCase& c : cases) {
    SCOPED_TRACE(c.zone);
    EXPECT_EQ(ZoneAbbreviation(c.zone, c.seconds, c.offset), c.want);
  }
}

TEST(ZoneAbbreviationTest, LeavesTheProcessZoneAlone) {
  setenv("TZ", "Asia/Tokyo", 1);
  EXPECT_EQ(ZoneAbbreviation("Europe/Berlin", at(2026, 1, 15), 3600), "CET");
  EXPECT_STREQ(std::getenv("TZ"), "Asia/Tokyo");
  EXPECT_EQ(Now().offset, 9 * 3600);
  unsetenv("TZ");
  EXPECT_EQ(ZoneAbbreviation("Europe/Berlin", at(2026, 1, 15), 3600), "CET");
  EXPECT_EQ(std::getenv("TZ"), nullptr);
}

// Around each change the name follows the offset the server wrote: the old
// offset keeps the old name up to the change, the new one has it from there.
TEST(ZoneAbbreviationTest, FollowsDaylightSavingChanges) {
  const ZoneCase cases[] = {
      {"Europe/Berlin", at(2026, 3, 29, 0, 59, 59), 3600, "CET"},
      {"Europe/Berlin", at(2026, 3, 29, 0, 59, 59), 7200, ""},
      {"Europe/Berlin", at(2026, 3, 29, 1), 7200, "CEST"},
      {"Europe/Berlin", at(2026, 3, 29, 1), 3600, ""},
      {"Europe/Berlin", at(2026, 10, 25, 0, 59, 59), 7200, "CEST"},
      {"Europe/Berlin", at(2026, 10, 25, 1), 3600, "CET"},
      {"Europe/Berlin", at(2026, 10, 25, 1), 7200, ""},
      // Past the last transition of the zone file: its TZ rule.
      {"Europe/Berlin", at(2100, 3, 28, 0, 59, 59), 3600, "CET"},
      {"Europe/Berlin", at(2100, 3, 28, 1), 7200, "CEST"},
      {"Europe/Berlin", at(2100, 10, 31, 1), 3600, "CET"},
      {"Europe/Berlin", at(1893, 3, 31, 23, 6, 31), 3208, "LMT"},
      {"America/New_York", at(2026, 3, 8, 6, 59, 59), -18000, "EST"},
      {"America/New_York", at(2026, 3, 8, 7), -14400, "EDT"},
      {"America/New_York", at(2026, 11, 1, 5, 59, 59), -14400, "EDT"},
      {"America/New_York", at(2026, 11, 1, 6), -18000, "EST"},
      {"America/New_York", at(2026, 11, 1, 6), -14400, ""},
      {"Australia/Sydney", at(2026, 4, 4, 15, 59, 59), 39600, "AEDT"},
      {"Australia/Sydney", at(2026, 4, 4, 16), 36000, "AEST"},
      {"Australia/Sydney", at(2026, 10, 3, 16), 39600, "AEDT"},
      {"Australia/Sydney", at(2027, 1, 1), 39600, "AEDT"},
  };
  for (const ZoneCase& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " at " + std::to_string(c.seconds) + " offset " + std::to_string(c.offset));
    EXPECT_EQ(ZoneAbbreviation(c.zone, c.seconds, c.offset), c.want);
  }
}

TEST(ZoneAbbreviationTest, NamesThatLeaveTheZoneDatabaseAreUnknown) {
  const std::string cases[] = {
      "../../etc/passwd",
      "../../../../../../../etc/localtime",
      "posix/../../../../etc/localtime",
      "..",
      "Europe/..",
      "/etc/localtime",
      std::string("Etc/UTC\0../../../etc/passwd", 27),
  };
  for (const std::string& name : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ZoneAbbreviation(name, at(2026, 1, 15), 0), "");
  }
}

// The names agree with the C library's for the same zone files (how they
// were once worked out) at every instant tried: every six hours from 2020
// to 2040, every three days and an hour from 1800 to 2200, and every 997
// years from 4000 BC to 300000 AD.
TEST(ZoneAbbreviationTest, AgreesWithTheCLibrary) {
  const char* zones[] = {"Europe/Berlin",     "America/New_York", "Australia/Sydney",    "Australia/Lord_Howe",
                         "Europe/Dublin",     "America/Nuuk",     "Asia/Jerusalem",      "America/Santiago",
                         "Africa/Casablanca", "Asia/Kolkata",     "Pacific/Apia",        "Europe/Moscow",
                         "right/Europe/Berlin", "Etc/GMT-14"};
  std::vector<int64_t> instants;
  for (int64_t s = at(2020, 1, 1); s < at(2040, 1, 1); s += 6 * 3600) instants.push_back(s);
  for (int64_t s = at(1800, 1, 1); s < at(2200, 1, 1); s += 3 * 86400 + 3600) instants.push_back(s);
  for (int64_t y = -4000; y < 300000; y += 997) instants.push_back(at(y, 7, 1));
  const char* saved = std::getenv("TZ");
  std::string savedTZ = saved != nullptr ? saved : "";
  for (const char* zone : zones) {
    SCOPED_TRACE(zone);
    setenv("TZ", (std::string(":/usr/share/zoneinfo/") + zone).c_str(), 1);
    tzset();
    int mismatches = 0;
    for (int64_t s : instants) {
      time_t t = static_cast<time_t>(s);
      struct tm tm;
      ASSERT_NE(localtime_r(&t, &tm), nullptr);
      const int32_t offset = static_cast<int32_t>(tm.tm_gmtoff);
      if (ZoneAbbreviation(zone, s, offset) != tm.tm_zone || ZoneAbbreviation(zone, s, offset + 60) != "") {
        if (++mismatches <= 3) ADD_FAILURE() << "at " << s << " the C library has " << tm.tm_zone << " " << offset;
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
  if (saved != nullptr) {
    setenv("TZ", savedTZ.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace drumo::database
