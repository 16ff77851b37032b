/*
 * Checks against a real server what comes back when stored or selected values are scanned into C++
 * types, and what the scan reports when they don't fit. Each test makes its own TestDatabase and
 * runs statements either through Queries or by QueryRowContext followed by Scan. Tests about
 * session settings open further handles on that database with options added to the connection
 * string, so the settings hold from the start of the session.
 */
#include <gtest/gtest.h>

#include "internal/common/context.h"
#include "internal/database/db.h"
#include "tests/support/civil_time.h"
#include "tests/support/db_records.h"
#include "tests/support/test_database.h"

namespace drumo::database {
namespace {

using testing::TestDatabase;

using testing::at;

// A stored time comes back in the session's zone: named when the local zone
// database knows the server's zone with that offset, else a bare offset.
TEST(ReadBackTest, TimesCarryTheSessionZone) {
  TestDatabase db;
  struct Case {
    const char* name;
    const char* timeZone;  // nullptr: the cluster's default, UTC
    int64_t seconds;
    // Seconds east of UTC: Kolkata at 5:30 is 5 * 3600 + 30 * 60 = 19800, and zones west of UTC
    // are negative.
    int32_t wantOffset;
    const char* wantZone;
  };
  const int64_t january = at(2026, 1, 15, 12);
  const int64_t july = at(2026, 7, 15, 12);
  // Berlin appears three times because the offset depends on the instant as well as the zone; in
  // 1890 it still kept local mean time, 53 min 28 s = 3208. POSIX specifications count westward,
  // so XYZ-5:30 lies east of UTC, and having no entry in the zone database they come back with an
  // empty name.
  const Case cases[] = {
      {"cluster default", nullptr, january, 0, "UTC"},
      {"Etc/UTC", "Etc/UTC", january, 0, "UTC"},
      {"Etc/Zulu", "Etc/Zulu", july, 0, "UTC"},
      {"Berlin winter", "Europe/Berlin", january, 3600, "CET"},
      {"Berlin summer", "Europe/Berlin", july, 7200, "CEST"},
      {"Berlin local mean time", "Europe/Berlin", at(1890, 1, 1), 3208, "LMT"},
      {"New York", "America/New_York", january, -18000, "EST"},
      {"Kolkata", "Asia/Kolkata", july, 19800, "IST"},
      {"POSIX rule", "XYZ-5:30", january, 19800, ""},
      {"POSIX offset", "<+02>-02", january, 7200, ""},
  };
  auto ctx = Context::Background();
  // All cases insert into one database, so the counter gives each its own user name.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string conninfo = db.ConnInfo();
    // The option's value holds a space, hence the single quotes around it.
    if (c.timeZone != nullptr) conninfo += std::string(" options='-c TimeZone=") + c.timeZone + "'";
    Result<std::shared_ptr<DBTX>> handle = Open("postgres", conninfo);
    ASSERT_TRUE(handle);
    Queries q(*handle);
    CreateUserParams p = testing::UserParams("user" + std::to_string(n++));
    // Written in UTC, so an offset read back can only come from the session. A quarter of a second
    // fits the server's microseconds and returns unrounded.
    p.CreatedAt = testing::UTCTime(c.seconds, 250000000);
    Result<User> created = q.CreateUser(*ctx, p);
    ASSERT_TRUE(created) << created.error().message;
    Result<User> u = q.GetUserById(*ctx, p.ID);
    ASSERT_TRUE(u) << u.error().message;
    EXPECT_EQ(u->CreatedAt, (Timestamp{c.seconds, 250000000, c.wantOffset, c.wantZone}));
    // The row returned by the insert must carry the same zone as one read by a later query.
    EXPECT_EQ(created->CreatedAt, u->CreatedAt);
  }
}

TEST(ReadBackTest, ValueKinds) {
  TestDatabase db;
  auto ctx = Context::Background();
  UUID id;
  // These start out random, and absent starts out valid, so that a scan which left its target
  // untouched would fail the checks below.
  UUID nullID = testing::RandomID(), emptyID = testing::RandomID();
  Timestamp withoutZone, bc;
  NullTimestamp absent{Now(), true}, present;
  std::string text;
  Status s = db.DB()
                 ->QueryRowContext(*ctx,
                                   "SELECT $1::uuid, NULL::uuid, ''::text, '2026-08-02 14:49:57.5'::timestamp, "
                                   "'0044-03-15 12:00:00+00 BC'::timestamptz, NULL::timestamptz, $2::timestamptz, "
                                   "$3::text",
                                   {"0123abcd-0000-4000-8000-00000000ffff", "2026-08-02 14:49:57+02:00",
                                    std::string("caf\xc3\xa9 \x01 'x'")})
                 .Scan({&id, &nullID, &emptyID, &withoutZone, &bc, &absent, &present, &text});
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(ToString(id), "0123abcd-0000-4000-8000-00000000ffff");
  EXPECT_EQ(nullID, UUID{});
  // Empty text gives the zero UUID just as NULL does, whereas other malformed text is an error
  // (see ScanErrorsNameTheColumn).
  EXPECT_EQ(emptyID, UUID{});
  // A timestamp without time zone has no offset to report: it is read as if in UTC, with an empty
  // zone name.
  EXPECT_EQ(withoutZone, (Timestamp{at(2026, 8, 2, 14, 49, 57), 500000000, 0, ""}));
  // Years are counted with a year 0, which is 1 BC, so 44 BC is -43.
  EXPECT_EQ(bc, (Timestamp{at(-43, 3, 15, 12), 0, 0, "UTC"}));
  EXPECT_EQ(absent, NullTimestamp{});
  // 14:49:57+02:00 is the instant 12:49:57 UTC, shown in the session's zone and not in the one it
  // was sent with.
  EXPECT_EQ(present, (NullTimestamp{{at(2026, 8, 2, 12, 49, 57), 0, 0, "UTC"}, true}));
  EXPECT_EQ(text, "caf\xc3\xa9 \x01 'x'");
}

// The infinite instants of either column type read back as such, sent back
// as parameters stay infinite (not some far year), and order as the server
// orders them.
TEST(ReadBackTest, InfiniteTimesRoundTrip) {
  TestDatabase db;
  auto ctx = Context::Background();
  Timestamp later, earlier, plainLater;
  Status s = db.DB()
                 ->QueryRowContext(*ctx, "SELECT 'infinity'::timestamptz, '-infinity'::timestamptz, "
                                         "'infinity'::timestamp", {})
                 .Scan({&later, &earlier, &plainLater});
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(later, Timestamp::Infinite());
  EXPECT_EQ(earlier, Timestamp::MinusInfinite());
  EXPECT_EQ(plainLater, Timestamp::Infinite());
  // Year -4713 (4714 BC) and year 294276 bound the finite timestamps PostgreSQL can store, so
  // comparing plain seconds puts the infinities outside all of them.
  EXPECT_LT(earlier.seconds, at(-4713, 1, 1));
  EXPECT_GT(later.seconds, at(294276, 12, 31));

  std::string back;
  // The server does the comparing: a parameter that had turned into a distant finite date would
  // make the answer f.
  s = db.DB()
          ->QueryRowContext(*ctx, "SELECT $1::timestamptz = 'infinity' AND $2::timestamptz = '-infinity' "
                                  "AND $3::timestamp = 'infinity'",
                            {FormatTimestampParam(later), FormatTimestampParam(earlier),
                             FormatTimestampParam(plainLater)})
          .Scan({&back});
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(back, "t");
}

// Whatever the connection string asks for, results arrive as UTF-8 text
// and ISO dates.
TEST(ReadBackTest, SessionsAreAlwaysIsoAndUtf8) {
  TestDatabase db;
  auto ctx = Context::Background();
  // Each entry is appended to a complete connection string, so the leading space separates it from
  // the setting before.
  const char* cases[] = {
      "",
      " client_encoding=LATIN1",
      " options='-c DateStyle=SQL,DMY'",
      " options='-c DateStyle=German -c TimeZone=Europe/Berlin'",
  };
  for (const char* extra : cases) {
    SCOPED_TRACE(extra);
    Result<std::shared_ptr<DBTX>> handle = Open("postgres", db.ConnInfo() + extra);
    ASSERT_TRUE(handle);
    std::string text;
    Timestamp t;
    Status s = (*handle)
                   ->QueryRowContext(*ctx, "SELECT $1::text, $2::timestamptz",
                                     {"caf\xc3\xa9 \xe2\x82\xac", "2026-01-15 12:00:00.5Z"})
                   .Scan({&text, &t});
    ASSERT_TRUE(s) << s.error().message;
    // The euro sign does not exist in LATIN1, so this text survives only if the session really
    // uses UTF-8.
    EXPECT_EQ(text, "caf\xc3\xa9 \xe2\x82\xac");
    // Offset and zone are left out of the comparison because the Berlin case reads the same
    // instant as 13:00 local time.
    EXPECT_EQ(t.seconds, at(2026, 1, 15, 12));
    EXPECT_EQ(t.nanos, 500000000);
  }
}

TEST(ReadBackTest, ScanErrorsNameTheColumn) {
  TestDatabase db;
  auto ctx = Context::Background();
  UUID id;
  Timestamp t;
  std::string text;
  struct Case {
    const char* query;
    ScanTargets dest;
    const char* want;
  };
  // The target's type decides the conversion, so a text column can fail as a timestamp or a UUID.
  // Column indexes count from 0, and a later column is named even though those before it scanned
  // well. A wrong number of targets or a missing row concerns no single column, so those messages
  // name none.
  const Case cases[] = {
      {"SELECT NULL::text AS name", {&text},
       "sql: Scan error on column index 0, name \"name\": converting NULL to string is unsupported"},
      {"SELECT gen_random_uuid() AS id, NULL::timestamptz AS created_at", {&id, &t},
       "sql: Scan error on column index 1, name \"created_at\": converting NULL to timestamp is unsupported"},
      {"SELECT 'abc'::text AS created_at", {&t},
       "sql: Scan error on column index 0, name \"created_at\": cannot parse \"abc\" as a timestamp"},
      {"SELECT 'x'::text, 'not-a-uuid'::text AS id", {&text, &id},
       "sql: Scan error on column index 1, name \"id\": invalid UUID 'not-a-uuid'"},
      {"SELECT 1::text, 2::text", {&text}, "sql: expected 2 destination arguments in Scan, not 1"},
      {"SELECT 'x'::text WHERE false", {&text}, "sql: no rows in result set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Status s = db.DB()->QueryRowContext(*ctx, c.query, {}).Scan(c.dest);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, c.want);
  }
}

// Many rows: a scan failure part way fails the whole list.
TEST(ReadBackTest, ManyRowsFailOnAnyBadRow) {
  TestDatabase db;
  auto ctx = Context::Background();
  // The schema forbids a NULL name; lifting that lets the table hold a row that the string target
  // must refuse.
  ASSERT_TRUE(db.Exec("ALTER TABLE users ALTER COLUMN name DROP NOT NULL"));
  // With one readable row present, a partial list would be possible, and the test shows that none
  // is returned.
  ASSERT_TRUE(db.Queries().CreateUser(*ctx, testing::UserParams("fine")));
  // Values go in by position: name is the fourth column, hence index 3 in the expected message.
  ASSERT_TRUE(db.Exec("INSERT INTO users VALUES (gen_random_uuid(), now(), now(), NULL)"));
  Result<std::vector<User>> all = db.Queries().GetAllUsers(*ctx);
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message,
            "sql: Scan error on column index 3, name \"name\": converting NULL to string is unsupported");
}

}  // namespace
}  // namespace drumo::database
