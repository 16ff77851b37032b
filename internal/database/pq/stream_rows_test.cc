#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "internal/common/context.h"
#include "internal/database/db.h"
#include "tests/support/db_records.h"
#include "tests/support/test_database.h"

namespace drumo::database {
namespace {

using namespace std::chrono_literals;
using testing::TestDatabase;
using Route = TestDatabase::Route;

// Far more rows than socket buffers hold: reading them all would take long.
// (The set function in the select list yields its rows as they are sent; in
// FROM it would build all of them first.)
constexpr const char* kEndless = "SELECT generate_series(1, 100000000), repeat('x', 200)";

std::shared_ptr<DBTX> open(const std::string& conninfo) {
  Result<std::shared_ptr<DBTX>> db = Open("postgres", conninfo);
  EXPECT_TRUE(db) << db.error().message;
  return db ? *db : nullptr;
}

std::string scalar(TestDatabase& db, const std::string& sql) {
  Result<testing::SqlRows> rows = db.Query(sql);
  if (!rows) return rows.error().message;
  return rows->empty() || !(*rows)[0][0] ? "" : *(*rows)[0][0];
}

// Statements running in the test database for anyone but the asking session.
std::string running(TestDatabase& db) {
  return scalar(db, "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                    "AND pid <> pg_backend_pid() AND state = 'active'");
}

// Polls until nothing runs for us any more, for up to a generous limit.
bool eventuallyIdle(TestDatabase& db) {
  for (auto deadline = std::chrono::steady_clock::now() + 10s; running(db) != "0";) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string backendPid(DBTX& db) {
  std::string pid;
  Status s = db.QueryRowContext(*Context::Background(), "SELECT pg_backend_pid()::text", {}).Scan({&pid});
  EXPECT_TRUE(s) << s.error().message;
  return pid;
}

// Closing a cursor before its end: when the end has already arrived the
// connection goes back to the pool and serves the next statement; when the
// server is still sending rows the statement is cut short, the server stops,
// and the connection, come through clean, serves the next statement. On
// every route.
TEST(StreamRowsTest, EarlyCloseLeavesNothingRunning) {
  TestDatabase db;
  for (Route route : TestDatabase::kRoutes) {
    SCOPED_TRACE(TestDatabase::RouteName(route));
    std::shared_ptr<DBTX> handle = open(db.ConnInfoVia(route));
    auto ctx = Context::Background();
    // Through a transaction pooler a statement may run on any server session.
    const bool samePid = !TestDatabase::PoolsByTransaction(route);

    std::string pid = backendPid(*handle);
    Result<std::unique_ptr<Rows>> few =
        handle->QueryContext(*ctx, "SELECT pg_backend_pid()::text FROM generate_series(1, 3)", {});
    ASSERT_TRUE(few) << few.error().message;
    ASSERT_TRUE((*few)->Next());
    EXPECT_TRUE((*few)->Close());
    if (samePid) {
      EXPECT_EQ(backendPid(*handle), pid);
    }

    pid = backendPid(*handle);
    Result<std::unique_ptr<Rows>> many = handle->QueryContext(*ctx, kEndless, {});
    ASSERT_TRUE(many) << many.error().message;
    std::string n, text;
    ASSERT_TRUE((*many)->Next());
    ASSERT_TRUE((*many)->Scan({&n, &text}));
    EXPECT_EQ(n, "1");
    EXPECT_TRUE((*many)->Close());
    EXPECT_FALSE((*many)->Next());
    EXPECT_TRUE((*many)->Err());
    EXPECT_TRUE(eventuallyIdle(db)) << "the dropped statement still runs";
    if (samePid) {
      EXPECT_EQ(backendPid(*handle), pid);
    }

    std::string next;
    Status s = handle->QueryRowContext(*ctx, "SELECT 'next'", {}).Scan({&next});
    EXPECT_TRUE(s) << s.error().message;
    EXPECT_EQ(next, "next");
  }
}

// A fault in the middle of a streamed result ends the rows with its error,
// after the rows that came before it; the handle then serves the next
// statement. The reader waits in its callback until the fault has happened.
TEST(StreamRowsTest, FaultMidwayFailsTheRead) {
  TestDatabase db;
  constexpr int kUsers = 20000;
  ASSERT_TRUE(db.Exec("INSERT INTO users SELECT gen_random_uuid(), now(), now(), 'user ' || i || repeat('.', 100) "
                      "FROM generate_series(1, " + std::to_string(kUsers) + ") i"));
  struct Case {
    const char* name;
    std::function<void(TestDatabase&, Context&)> fault;
    const char* want;
    const char* orWant;  // another wording of the same fault, if any
  };
  const Case cases[] = {
      {"the server ends the session",
       [](TestDatabase& db, Context&) {
         EXPECT_EQ(scalar(db, "SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity "
                              "WHERE datname = current_database() AND query = '" + std::string(kGetAllUsers) + "'"),
                   "t");
       },
       // A server waiting to send rows may not get its reason out as well;
       // the client then reports the lost connection as libpq words it.
       "pq: terminating connection due to administrator command (57P01)",
       "server closed the connection unexpectedly This probably means the server terminated abnormally before or "
       "while processing the request. invalid socket"},
      {"the context is cancelled", [](TestDatabase&, Context& ctx) { ctx.Cancel(); }, kContextCanceled, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = Context::Background();
    int seen = 0;
    Status got = db.Queries().GetAllUsers(*ctx, [&](const User&) -> Status {
      if (seen++ == 0) c.fault(db, *ctx);
      return {};
    });
    ASSERT_FALSE(got);
    if (c.orWant == nullptr || got.error().message != c.orWant) {
      EXPECT_EQ(got.error().message, c.want);
    }
    EXPECT_GT(seen, 0);
    EXPECT_LT(seen, kUsers);
    EXPECT_TRUE(eventuallyIdle(db));

    Result<std::vector<User>> all = db.Queries().GetAllUsers(*Context::Background());
    ASSERT_TRUE(all) << all.error().message;
    EXPECT_EQ(all->size(), static_cast<size_t>(kUsers));
  }
}

// A single-row read takes the first row. When that row is all, the result is
// read to its end and an error that follows it is the statement's error;
// rows after a second one are not read, and no error is reported for them.
TEST(StreamRowsTest, SingleRowReadsToTheEndOnlyAfterTheOnlyRow) {
  TestDatabase db;
  const struct {
    const char* sql;
    const char* want;  // the value, or the error
  } cases[] = {
      {"SELECT (10 / (2 - i))::text FROM generate_series(1, 2) i", "pq: division by zero (22012)"},
      {"SELECT (10 / (3 - i))::text FROM generate_series(1, 3) i", "5"},
      {"SELECT (10 / (3 - i))::text FROM generate_series(1, 2) i", "5"},
      {"SELECT 'one'", "one"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    std::string value;
    Status s = db.DB()->QueryRowContext(*Context::Background(), c.sql, {}).Scan({&value});
    EXPECT_EQ(s ? value : s.error().message, c.want);
  }
}

// The next feed of a feeds table far larger than socket buffers: the claim
// yields one row, so the connection serves the next statements on every
// route, and the rotation goes on.
TEST(StreamRowsTest, NextFeedOfALargeTable) {
  TestDatabase db;
  Result<User> owner = db.Queries().CreateUser(*Context::Background(), testing::UserParams("owner"));
  ASSERT_TRUE(owner) << owner.error().message;
  const std::string ownerID = ToString(owner->ID);
  ASSERT_TRUE(db.Exec("INSERT INTO feeds SELECT gen_random_uuid(), now(), now(), 'feed ' || i, "
                      "'http://f.example/' || i || '/' || repeat('x', 100), '" + ownerID +
                      "', timestamptz '2024-01-01 00:00:00Z' - i * interval '1 second' "
                      "FROM generate_series(1, 50000) i"));
  ASSERT_TRUE(db.Exec("INSERT INTO feeds VALUES (gen_random_uuid(), now(), now(), 'fresh', 'http://fresh.example/', '" +
                      ownerID + "', NULL)"));
  for (Route route : TestDatabase::kRoutes) {
    SCOPED_TRACE(TestDatabase::RouteName(route));
    ASSERT_TRUE(db.Exec("UPDATE feeds SET last_fetched_at = NULL WHERE name = 'fresh'; "
                        "UPDATE feeds SET fetch_claimed_until = NULL WHERE fetch_claimed_until IS NOT NULL"));
    std::shared_ptr<DBTX> handle = open(db.ConnInfoVia(route));
    Queries q(handle);
    auto ctx = Context::Background();
    const bool samePid = !TestDatabase::PoolsByTransaction(route);

    std::string pid = backendPid(*handle);
    const UUID claim = testing::RandomID();
    Result<NextFeed> picked = q.GetNextFeedToFetch(*ctx, {claim, std::chrono::minutes(1)});
    ASSERT_TRUE(picked) << picked.error().message;
    Feed* next = &picked->Picked;
    EXPECT_EQ(next->Name, "fresh");
    if (samePid) {
      EXPECT_EQ(backendPid(*handle), pid) << "the connection was given up";
    }

    ASSERT_TRUE(q.MarkFeedAsFetched(*ctx, {NullTimestamp{Now(), true}, next->ID, claim, std::chrono::minutes(1)}));
    picked = q.GetNextFeedToFetch(*ctx, {claim, std::chrono::minutes(1)});
    ASSERT_TRUE(picked) << picked.error().message;
    next = &picked->Picked;
    EXPECT_EQ(next->Name, "feed 50000");
    EXPECT_EQ(next->UserID, owner->ID);
    Result<User> found = q.GetUserById(*ctx, next->UserID);
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(found->Name, "owner");
  }
}

}  // namespace
}  // namespace drumo::database
