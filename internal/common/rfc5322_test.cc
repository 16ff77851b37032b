/*
 * Runs ParseRFC5322 over three tables of date texts. The first checks the UTC instant, offset and
 * zone name that accepted texts yield, the second varies just the zone of one fixed date, and the
 * last lists texts that must give no result. Many entries are built from one date, 03 Jun 2003
 * 09:39:21, which is 1054633161 when read as UTC, so a case shows its point by where it departs
 * from that text. The cases share no state, so their order does not matter.
 */
#include "internal/common/rfc5322.h"

#include <gtest/gtest.h>

#include <string>

namespace drumo {
namespace {

TEST(ParseRFC5322, Valid) {
  static const struct {
    std::string_view in;
    // Unix seconds of the instant in UTC, with the text's offset already taken off: 11:11:11 PST
    // is counted as 19:11:11 UTC. The limits need 64 bits, as the end of 9999 is 253402300799 and
    // the start of 1900 is -2208988800.
    int64_t seconds;
    // Seconds east of UTC, so -0330 is -(3 * 3600 + 30 * 60) = -12600. The instant moves the other
    // way: +2359 gives 86340 here and takes 86340 off seconds.
    int32_t offset;
    // Empty when the offset was written as a number, even +0000 or GMT+00:00. GMT, -0000 and
    // GMT-00:00 also have offset 0 but give "UTC", so only this field tells the two kinds apart.
    const char* zone;
  } cases[] = {
      // The message standard's own examples (its appendix A).
      {"Fri, 21 Nov 1997 09:55:06 -0600", 880127706, -21600, ""},
      {"Tue, 1 Jul 2003 10:52:37 +0200", 1057049557, 7200, ""},
      {"Thu, 13 Feb 1969 23:32:54 -0330", -27723426, -12600, ""},
      {"Thu,\r\n      13\r\n        Feb\r\n          1969\r\n      23:32\r\n               -0330 (Newfoundland Time)",
       -27723480, -12600, ""},
      {"21 Nov 97 09:55:06 GMT", 880106106, 0, "UTC"},
      {"Fri, 21 Nov 1997 09(comment):   55  :  06 -0600", 880127706, -21600, ""},
      // As feeds write them.
      {"Tue, 03 Jun 2003 09:39:21 GMT", 1054633161, 0, "UTC"},
      {"\n      Tue, 03 Jun 2003 09:39:21 GMT\n    ", 1054633161, 0, "UTC"},
      {"Tue, 03 Jun 2003\n\t09:39:21  GMT", 1054633161, 0, "UTC"},
      {"Tue,03 Jun 2003 09:39:21 GMT", 1054633161, 0, "UTC"},
      {"tue, 03 JUN 2003 09:39:21 gmt", 1054633161, 0, "UTC"},
      {"03 Jun 2003 09:39 +0000", 1054633140, 0, ""},
      {"Tue, 03 Jun 2003 09:39:21 -0000", 1054633161, 0, "UTC"},
      {"Tue, 03 Jun 2003 09:39:21 +2359", 1054633161 - 86340, 86340, ""},
      {"Tue, 03 Jun 2003 09:39:21 GMT (a (nested) \\) comment)", 1054633161, 0, "UTC"},
      {"(before) Tue, 03 Jun 2003 09:39:21 GMT", 1054633161, 0, "UTC"},
      // Full month names, which the standard does not have.
      {"Tue, 03 June 2003 09:39:21 GMT", 1054633161, 0, "UTC"},
      {"1 September 2008 00:00:00 +0000", 1220227200, 0, ""},
      // Two- and three-digit years.
      {"1 Jan 49 00:00 GMT", 2493072000, 0, "UTC"},
      {"1 Jan 50 00:00 GMT", -631152000, 0, "UTC"},
      {"1 Jan 00 00:00 GMT", 946684800, 0, "UTC"},
      {"3 Jun 103 09:39:21 GMT", 1054633161, 0, "UTC"},
      // Calendar limits.
      {"1 Jan 1900 00:00:00 GMT", -2208988800, 0, "UTC"},
      {"29 Feb 2024 12:00:00 GMT", 1709208000, 0, "UTC"},
      {"Sat, 31 Dec 2016 23:59:60 GMT", 1483228800, 0, "UTC"},
      {"Sat, 31 Dec 2016 23:59:59 GMT", 1483228799, 0, "UTC"},
      {"Mon, 03 Jun 2003 09:39:21 GMT", 1054633161, 0, "UTC"},  // day name not checked
      // Offset hours up to 99: the grammar limits only the minutes.
      {"Tue, 03 Jun 2003 09:39:21 +2400", 1054633161 - 86400, 86400, ""},
      {"Fri, 11 Mar 2016 01:15:00 +3000", 1457550900, 108000, ""},
      {"Tue, 03 Jun 2003 09:39:21 -9959", 1054633161 + 359940, -359940, ""},
      // Years of five or more digits, up to 9999.
      {"Tue, 03 Jun 02003 09:39:21 GMT", 1054633161, 0, "UTC"},
      {"1 Jan 00000000000000000001900 00:00 GMT", -2208988800, 0, "UTC"},
      {"31 Dec 09999 23:59:59 GMT", 253402300799, 0, "UTC"},
      // English misspellings feeds write: date(1) and asctime's order with a
      // zone, the day name without its comma, the month before the day,
      // GMT with a signed offset.
      {"Mon Jul 21 00:00:00 UTC 2008", 1216598400, 0, "UTC"},
      {"\n  Wed May  1 10:00:00 EDT 2024\n", 1714557600 + 4 * 3600, -4 * 3600, "EDT"},
      {"Wed Aug 27 13:08:45 +0000 2008", 1219842525, 0, ""},
      {"Jul 21 00:00 GMT 08", 1216598400, 0, "UTC"},
      {"Tue 11 Jan 2011 01:30:00 GMT", 1294709400, 0, "UTC"},
      {"Mon, June 2 2008 11:11:11 PST", 1212433871, -28800, "PST"},
      {"Wed, May 7 2008 12:30 -0400", 1210177800, -14400, ""},
      {"Wed May 07 2008 12:30 -0400", 1210177800, -14400, ""},
      {"May 7 08 12:30 -0400", 1210177800, -14400, ""},
      {"Tue, 03 Jun 2003 09:39:21 GMT+00:00", 1054633161, 0, ""},
      {"Tue, 03 Jun 2003 09:39:21 GMT-05:00", 1054633161 + 18000, -18000, ""},
      {"Tue, 03 Jun 2003 09:39:21 gmt+05:30", 1054633161 - 19800, 19800, ""},
      {"Tue, 03 Jun 2003 09:39:21 GMT-00:00", 1054633161, 0, "UTC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    std::optional<Timestamp> t = ParseRFC5322(c.in);
    // Ends the whole test at the first refused text, because the checks below read through t and
    // an empty optional must not be dereferenced. A mismatch in one of those checks still lets the
    // later cases run.
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->seconds, c.seconds);
    // No accepted form carries a fraction of a second; 09:39:21.5 is among the refused texts.
    EXPECT_EQ(t->nanos, 0);
    EXPECT_EQ(t->offset, c.offset);
    EXPECT_EQ(t->zone, c.zone);
  }
}

TEST(ParseRFC5322, Zones) {
  static const struct {
    std::string_view zone;
    int32_t hours;
    // The name comes back in upper case whatever the case of the input: "pdt" gives "PDT".
    const char* name;
  } cases[] = {
      {"UT", 0, "UTC"},   {"GMT", 0, "UTC"},  {"EST", -5, "EST"}, {"EDT", -4, "EDT"}, {"CST", -6, "CST"},
      {"CDT", -5, "CDT"}, {"MST", -7, "MST"}, {"MDT", -6, "MDT"}, {"PST", -8, "PST"}, {"pdt", -7, "PDT"},
      // Military letters and unknown names stand for an unknown zone.
      {"Z", 0, "UTC"},    {"A", 0, "UTC"},    {"J", 0, "UTC"},    {"UTC", 0, "UTC"},  {"CEST", 0, "UTC"},
  };
  for (const auto& c : cases) {
    std::string in = "Tue, 03 Jun 2003 09:39:21 " + std::string(c.zone);
    SCOPED_TRACE(in);
    std::optional<Timestamp> t = ParseRFC5322(in);
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->offset, c.hours * 3600);
    // The wall clock time is the same in each case, so the instant moves against the offset: EST
    // is -5 hours, which gives 1054633161 + 18000 = 1054651161.
    EXPECT_EQ(t->seconds, 1054633161 - c.hours * 3600);
    // EST and CDT share the offset of -5 hours, so the name is what shows that the right zone was
    // matched. CEST is not among the names the parser knows and must read as UTC, not as two hours
    // ahead.
    EXPECT_EQ(t->zone, c.name);
  }
}

TEST(ParseRFC5322, Invalid) {
  // Many entries break a valid text in one place, so a refusal can be put down to that place. The
  // year 20000000000000000000 does not fit in 64 bits and must be refused, not wrapped into range.
  // The entry with a NUL states its length, 30, because a view made from the bare literal would
  // end at the NUL and hold just the 29 characters of a valid date.
  static const std::string_view cases[] = {
      "",
      " \n ",
      "2024-05-01T10:00:00Z",
      // Other shapes seen in feeds, and other languages.
      "2006-01-11 16:42:55 -0800",
      "Tuesday, 03 Jun 2003 09:39:21 GMT",
      "Ter, 03 Jun 2003 09:39:21 GMT",
      "Seg, 02 Junho 2008 11:11:11 -0300",
      "Qua, 7 Mai 2008 12:30:00 -0300",
      "Tue, 03 Jun 2003 09:39:21 pm GMT",
      // The misspellings read only whole.
      "Mon Jul 21 00:00:00 2008",
      "Mon Jul 21 00:00:00 UTC",
      "Mon Jul 21 00:00:00 UTC2008",
      "Mon Jul 21 00:00:00 UTC 2008 UTC",
      "Mon Jul 21 00:00:00 UTC 8",
      "Mon Jul 21 UTC 2008",
      "Mon Jul 2008 00:00:00 UTC",
      "Mon Jul 21, 2008 00:00:00 UTC",
      "Mon, June 2 2008 11:11:11",
      "Mon, June 2 2008 PST",
      "Mon, June 2 2008",
      "Mon,, June 2 2008 11:11:11 PST",
      "Mon June 2 2008 11:11:11 PST 2008",
      "Tue 03 Jun 2003 09:39:21",
      "Tue, 03 Jun 2003 09:39:21 GMT+0000",
      "Tue, 03 Jun 2003 09:39:21 GMT+00",
      "Tue, 03 Jun 2003 09:39:21 GMT+5:00",
      "Tue, 03 Jun 2003 09:39:21 GMT+05:0",
      "Tue, 03 Jun 2003 09:39:21 GMT +05:00",
      "Tue, 03 Jun 2003 09:39:21 GMT+ 05:00",
      "Tue, 03 Jun 2003 09:39:21 GMT+05 :00",
      "Tue, 03 Jun 2003 09:39:21 GMT+05:60",
      "Tue, 03 Jun 2003 09:39:21 GMT+05:00 GMT",
      "Tue, 03 Jun 2003 09:39:21 UTC+05:00",
      "Tue, 03 Jun 2003 09:39:21 EST+05:00",
      // Parts missing, misplaced or malformed.
      "Tue, 03 Jun 2003 09:39:21",
      ", 03 Jun 2003 09:39:21 GMT",
      "Tue, Jun 2003 09:39:21 GMT",
      "Tue, 003 Jun 2003 09:39:21 GMT",
      "Tue, 03 Jn 2003 09:39:21 GMT",
      "Tue, 03 Jun. 2003 09:39:21 GMT",
      "Tue, 03 Juni 2003 09:39:21 GMT",
      "Tue, 03 Jun 3 09:39:21 GMT",
      "Tue, 03 Jun 20030 09:39:21 GMT",
      "Tue, 03 Jun 010000 09:39:21 GMT",
      "Tue, 03 Jun 20000000000000000000 09:39:21 GMT",
      "Tue, 03 Jun 01899 09:39:21 GMT",
      "Tue, 03 Jun 200309:39:21 GMT",
      "Tue, 03 Jun 1899 09:39:21 GMT",
      "Tue, 03 Jun 2003 9:39:21 GMT",
      "Tue, 03 Jun 2003 09:3:21 GMT",
      "Tue, 03 Jun 2003 09:39:2 GMT",
      "Tue, 03 Jun 2003 09:39: GMT",
      "Tue, 03 Jun 2003 09 GMT",
      "Tue, 03 Jun 2003 09:39:21.5 GMT",
      "Tue, 03 Jun 2003 09:39:21 +02",
      "Tue, 03 Jun 2003 09:39:21 +020",
      "Tue, 03 Jun 2003 09:39:21 +02000",
      "Tue, 03 Jun 2003 09:39:21 + 0200",
      "Tue, 03 Jun 2003 09:39:21 +02:00",
      "Tue, 03 Jun 2003 09:39:21 +0260",
      "Tue, 03 Jun 2003 09:39:21 +9960",
      "Tue, 03 Jun 2003 09:39:21 +0000 GMT",
      "Tue, 03 Jun 2003 09:39:21 GMT x",
      "Tue, 03 Jun 2003 09:39:21 GMT (open",
      "Tue, 03 Jun 2003 09:39:21 GMT (open \\)",
      "Tue, 03 Jun 2003 09:39:21 GMT )",
      "Tue, 03 Jun 2003 09:39:21 GMT \\",
      std::string_view("Tue, 03 Jun 2003 09:39:21 GMT\0", 30),
      "Tue, 03 Jun 2003 09:39:21 GMT\v",
      // Dates and times that do not exist.
      "31 Apr 2024 00:00:00 GMT",
      "29 Feb 2023 00:00:00 GMT",
      "29 Feb 1900 00:00:00 GMT",
      "0 Jan 2024 00:00:00 GMT",
      "32 Jan 2024 00:00:00 GMT",
      "1 Jan 2024 24:00:00 GMT",
      "1 Jan 2024 23:60:00 GMT",
      "1 Jan 2024 23:59:61 GMT",
      "Wed Apr 31 00:00:00 UTC 2024",
      "Wed, Feb 29 2023 00:00:00 GMT",
  };
  for (std::string_view in : cases) {
    SCOPED_TRACE(std::string(in));
    // Nothing is read from the result, so the loop can go on after a failure and one run reports
    // each text wrongly accepted.
    EXPECT_FALSE(ParseRFC5322(in).has_value());
  }
}

}  // namespace
}  // namespace drumo
