/*
 * Checks the user queries against a real database server: what a created row reads back as, how
 * lookups match, which errors come back as text, and what a delete takes with it. Each test gets
 * its own fixture, creates rows through the query handle and compares what later queries return.
 * Results are asserted true before their value is read and false before their error is read,
 * because a failed ASSERT leaves the test at that point.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "internal/common/context.h"
#include "internal/database/db.h"
#include "tests/support/db_records.h"
#include "tests/support/test_database.h"

namespace drumo::database {
namespace {

using testing::TestDatabase;
using testing::UserParams;

class UsersTest : public ::testing::Test {
 protected:
  TestDatabase db_;
  // Refers into db_, so db_ has to stay declared above it: members are initialized in declaration
  // order.
  Queries& q_ = db_.Queries();
  std::shared_ptr<Context> ctx_ = Context::Background();
};

TEST_F(UsersTest, CreateReturnsTheStoredRow) {
  CreateUserParams p = UserParams("alice");
  // Nine fractional digits and an offset other than zero make both conversions visible: 123456789
  // ns comes back rounded up to 123457 µs, not cut to 123456, and the offset 7200 becomes 0. The
  // seconds stay the same because they count UTC, not local time.
  p.CreatedAt = Timestamp{1785682197, 123456789, 7200, "CEST"};
  p.UpdatedAt = Timestamp{1785682198, 0, 0, "UTC"};
  Result<User> u = q_.CreateUser(*ctx_, p);
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_EQ(u->ID, p.ID);
  EXPECT_EQ(u->Name, "alice");
  // The server keeps microseconds and answers in the session's zone (UTC).
  EXPECT_EQ(u->CreatedAt, (Timestamp{1785682197, 123457000, 0, "UTC"}));
  EXPECT_EQ(u->UpdatedAt, (Timestamp{1785682198, 0, 0, "UTC"}));
}

TEST_F(UsersTest, LookupsMatchExactlyOrReportNoRows) {
  Result<User> alice = q_.CreateUser(*ctx_, UserParams("Alice"));
  ASSERT_TRUE(alice) << alice.error().message;

  Result<User> byName = q_.GetUserByName(*ctx_, "Alice");
  ASSERT_TRUE(byName) << byName.error().message;
  EXPECT_EQ(byName->ID, alice->ID);
  Result<User> byId = q_.GetUserById(*ctx_, alice->ID);
  ASSERT_TRUE(byId) << byId.error().message;
  EXPECT_EQ(byId->Name, "Alice");

  struct Case {
    const char* name;
    Result<User> got;
  };
  // The lookups all run here, while the array is built; the loop only inspects their results. The
  // last name needs its explicit length of 7 (five letters, the NUL, "x"), since a view made from
  // the bare literal would end at the NUL and find the stored "Alice".
  Case cases[] = {
      {"other case", q_.GetUserByName(*ctx_, "alice")},
      {"trailing space", q_.GetUserByName(*ctx_, "Alice ")},
      {"empty name", q_.GetUserByName(*ctx_, "")},
      {"unknown id", q_.GetUserById(*ctx_, testing::RandomID())},
      {"stored name, then a NUL byte", q_.GetUserByName(*ctx_, std::string_view("Alice\0x", 7))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.got);
    EXPECT_EQ(c.got.error().message, "sql: no rows in result set");
  }
}

// A text parameter holding a NUL byte reaches the server whole, not cut
// short at the NUL: the server refuses it, and nothing is stored.
TEST_F(UsersTest, TextWithANulByteIsSentWhole) {
  Result<User> made = q_.CreateUser(*ctx_, UserParams(std::string("ann\0x", 5)));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "pq: invalid byte sequence for encoding \"UTF8\": 0x00 (22021)");
  Result<std::vector<User>> all = q_.GetAllUsers(*ctx_);
  ASSERT_TRUE(all) << all.error().message;
  // Had the name been cut at the NUL, "ann" would have been a valid name and would show up here.
  EXPECT_TRUE(all->empty());
}

TEST_F(UsersTest, ListAndDeleteAll) {
  Result<std::vector<User>> none = q_.GetAllUsers(*ctx_);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_TRUE(none->empty());
  EXPECT_TRUE(q_.DeleteAllUsers(*ctx_)) << "deleting from an empty table";

  for (const char* name : {"ann", "bob", "cy"}) ASSERT_TRUE(q_.CreateUser(*ctx_, UserParams(name)));
  Result<std::vector<User>> all = q_.GetAllUsers(*ctx_);
  ASSERT_TRUE(all) << all.error().message;
  std::vector<std::string> names;
  for (const User& u : *all) names.push_back(u.Name);
  // Sorted first, so that the test does not depend on the order in which GetAllUsers returns rows.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ann", "bob", "cy"}));

  Status deleted = q_.DeleteAllUsers(*ctx_);
  ASSERT_TRUE(deleted) << deleted.error().message;
  Result<std::vector<User>> after = q_.GetAllUsers(*ctx_);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
}

// The names alone, read in binary form, are the names GetAllUsers reads, in
// the same order, through the handle and through a read-only transaction
// (a binary cursor); a time that is NULL still fails the listing, as it
// fails GetAllUsers, and a handler's error stops it.
TEST_F(UsersTest, NamesAloneInBinaryForm) {
  // Lets the UPDATE near the end store a NULL time, which the column would otherwise refuse.
  ASSERT_TRUE(db_.Exec("ALTER TABLE users ALTER COLUMN updated_at DROP NOT NULL"));
  // The empty name must still reach the handler as a row, and the multi-byte letter and the escape
  // character must arrive byte for byte.
  for (std::string name : {"ann", "Bob", "", "z\xc3\xa9 \x1b[1m", "cy"}) {
    ASSERT_TRUE(q_.CreateUser(*ctx_, UserParams(name)));
  }
  Result<std::vector<User>> all = q_.GetAllUsers(*ctx_);
  ASSERT_TRUE(all) << all.error().message;
  std::vector<std::string> want;
  // Left unsorted on purpose: the order is part of what is compared below.
  for (const User& u : *all) want.push_back(u.Name);

  Result<Queries> tx = q_.ReadOnly(*ctx_);
  ASSERT_TRUE(tx) << tx.error().message;
  for (const Queries* via : {&q_, &*tx}) {
    SCOPED_TRACE(via == &q_ ? "handle" : "read-only transaction");
    std::vector<std::string> got;
    Status listed = via->GetAllUserNames(*ctx_, [&](std::string_view name) -> Status {
      got.emplace_back(name);
      return {};
    });
    EXPECT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(got, want);

    int seen = 0;
    Status stopped = via->GetAllUserNames(*ctx_, [&](std::string_view) -> Status {
      // Fails on the second of five names, so a listing that ignored the handler's error would
      // leave seen at 5 instead of 2.
      return ++seen == 2 ? Status(Error{"stop"}) : Status();
    });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, "stop");
    EXPECT_EQ(seen, 2);
  }
  // Overwrites the transaction's handle, so it is no longer held when the table is updated next.
  tx = Error{"ended"};

  ASSERT_TRUE(db_.Exec("UPDATE users SET updated_at = NULL WHERE name = 'cy'"));
  // Column indexes count from 0, so 2 is the third column, after the ID and created_at. Both
  // listings must give this same text, although the names-only one never passes a time to its
  // handler.
  const std::string null = "sql: Scan error on column index 2, name \"updated_at\": converting NULL to timestamp is unsupported";
  Result<std::vector<User>> text = q_.GetAllUsers(*ctx_);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message, null);
  Status binary = q_.GetAllUserNames(*ctx_, [](std::string_view) -> Status { return {}; });
  ASSERT_FALSE(binary);
  EXPECT_EQ(binary.error().message, null);
}

TEST_F(UsersTest, DuplicateNameIsRefusedWithTheServersError) {
  ASSERT_TRUE(q_.CreateUser(*ctx_, UserParams("alice")));
  Result<User> again = q_.CreateUser(*ctx_, UserParams("alice"));
  ASSERT_FALSE(again);
  // The constraint named here shows that the name collided, not the ID. The SQLSTATE is also
  // checked as a field of its own, so callers need not search the message for it.
  EXPECT_EQ(again.error().message, "pq: duplicate key value violates unique constraint \"users_name_key\" (23505)");
  EXPECT_TRUE(again.error().Is(ErrorKind::kServer));
  EXPECT_EQ(again.error().sqlstate, "23505");
}

TEST_F(UsersTest, DeletingUsersRemovesWhatTheyOwn) {
  Result<User> u = q_.CreateUser(*ctx_, UserParams("owner"));
  ASSERT_TRUE(u);
  Result<Feed> f = q_.CreateFeed(*ctx_, testing::FeedParams(u->ID, "feed", "http://example.com/rss"));
  ASSERT_TRUE(f) << f.error().message;
  ASSERT_TRUE(q_.CreateFollow(*ctx_, testing::FollowParams(u->ID, f->ID)));
  // The post refers to the feed only, so it can disappear only by way of the feed its owner loses.
  ASSERT_TRUE(q_.CreatePost(*ctx_, testing::PostParams(f->ID, "t", "http://example.com/1", {})));

  ASSERT_TRUE(q_.DeleteAllUsers(*ctx_));
  // Counts are never negative, so a sum of 0 proves that all three tables are empty.
  Result<testing::SqlRows> left = db_.Query(
      "SELECT (SELECT count(*) FROM feeds) + (SELECT count(*) FROM follows) + (SELECT count(*) FROM posts)");
  ASSERT_TRUE(left) << left.error().message;
  EXPECT_EQ((*left)[0][0], "0");
}

}  // namespace
}  // namespace drumo::database
