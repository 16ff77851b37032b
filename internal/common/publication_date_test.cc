/*
 * Runs ParsePublicationDate over a table of texts and compares the presence, instant, offset and
 * zone of what comes back. The rows cover the forms it tries in turn, the switch to UTC for
 * offsets beyond 15:59, and the cut near both ends of the years 1 to 9999.
 */
#include "internal/common/publication_date.h"

#include <gtest/gtest.h>

#include <string>

namespace drumo {
namespace {

TEST(ParsePublicationDate, EitherFormAndOffsetsTheStoreTakes) {
  static const struct {
    const char* name;
    std::string_view in;
    // False when no form reads the text, and also for a well-formed date too near the ends:
    // 9999-12-31T10:00:00-05:00 is 15:00 in UTC, past the cut at 00:00 that day.
    bool present;
    // The instant in UTC, with the written offset already taken off: 12:00 at +02:00 and 10:00 GMT
    // on 2024-05-01 are both 1714557600.
    int64_t seconds;
    // Seconds east of UTC after the limit is applied: 15:59 stays as 57540, while 16:00 becomes 0
    // though the instant still has its 57600 taken off.
    int32_t offset;
    // Empty for a numeric offset that was kept, even after "GMT"; "UTC" when the offset was
    // replaced.
    const char* zone;
  } cases[] = {
      {"RFC 3339", "2024-05-01T12:00:00+02:00", true, 1714557600, 7200, ""},
      {"RFC 5322", "Wed, 01 May 2024 12:00:00 +0200", true, 1714557600, 7200, ""},
      {"RFC 5322 on lines of its own", "\n  Wed, 01 May 2024 10:00:00 GMT\n", true, 1714557600, 0, "UTC"},
      {"RFC 3339 is read without trimming", " 2024-05-01T10:00:00Z", false, 0, 0, ""},
      {"neither", "yesterday", false, 0, 0, ""},
      {"empty", "", false, 0, 0, ""},
      {"largest offset kept", "2024-05-01T10:00:00+15:59", true, 1714557600 - 57540, 57540, ""},
      {"larger offset to UTC", "2024-05-01T10:00:00+16:00", true, 1714557600 - 57600, 0, "UTC"},
      {"year 0000, which the store refuses", "0000-06-01T10:00:00Z", false, 0, 0, ""},
      {"within a day of year 1", "0001-01-01T10:00:00Z", false, 0, 0, ""},
      {"year 1, a day in", "0001-01-02T00:00:00Z", true, -62135596800 + 86400, 0, "UTC"},
      {"within a day of year 10000", "9999-12-31T10:00:00-05:00", false, 0, 0, ""},
      {"larger negative offset to UTC", "Wed, 01 May 2024 10:00:00 -2359", true, 1714557600 + 86340, 0, "UTC"},
      {"offset hours beyond 23 to UTC", "Fri, 11 Mar 2016 01:15:00 +3000", true, 1457550900, 0, "UTC"},
      {"largest offset to UTC", "Wed, 01 May 2024 10:00:00 +9959", true, 1714557600 - 359940, 0, "UTC"},
      {"five-digit year", "Sun, 01 Feb 02026 00:00:00 GMT", true, 1769904000, 0, "UTC"},
      {"year 10000, which the store cannot give back", "Sat, 01 Jan 10000 00:00:00 GMT", false, 0, 0, ""},
      {"beyond 9999 only in UTC", "Fri, 31 Dec 9999 20:00:00 -9959", false, 0, 0, ""},
      {"ISO 8601 with spaces", "2006-01-11 16:43:22 -0800", true, 1137026602, -28800, ""},
      {"ISO 8601 with spaces is read without trimming", "\n  2006-01-11 16:43:22 -0800\n", false, 0, 0, ""},
      {"ISO 8601 with spaces in year 0000", "0000-06-01 10:00:00 +0000", false, 0, 0, ""},
      {"date(1)", "\n  Mon Jul 21 00:00:00 UTC 2008\n", true, 1216598400, 0, "UTC"},
      {"no comma after the day name", "Tue 11 Jan 2011 01:30:00 GMT", true, 1294709400, 0, "UTC"},
      {"month before the day", "Mon, June 2 2008 11:11:11 PST", true, 1212433871, -28800, "PST"},
      {"GMT and an offset", "Tue, 11 Jan 2011 01:30:00 GMT-05:00", true, 1294709400 + 18000, -18000, ""},
      {"another language", "Ter, 11 Jan 2011 01:30:00 GMT", false, 0, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Timestamp> t = ParsePublicationDate(c.in);
    // A mismatch here ends the whole test, later rows included, since the fields below can be read
    // only from a present value.
    ASSERT_EQ(t.has_value(), c.present);
    if (!t) continue;
    EXPECT_EQ(t->seconds, c.seconds);
    EXPECT_EQ(t->offset, c.offset);
    EXPECT_EQ(t->zone, c.zone);
  }
}

}  // namespace
}  // namespace drumo
