#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "internal/common/context.h"
#include "internal/database/db.h"
#include "internal/database/query.h"
#include "tests/support/db_records.h"
#include "tests/support/test_database.h"

namespace drumo::database {
namespace {

using namespace std::chrono_literals;
using testing::TestDatabase;

// What one queued statement came back with: "ok" or its error text.
std::string outcome(const Status& s) { return s ? "ok" : s.error().message; }

std::string scalar(TestDatabase& db, const std::string& sql) {
  Result<testing::SqlRows> rows = db.Query(sql);
  if (!rows) return rows.error().message;
  return rows->empty() || !(*rows)[0][0] ? "" : *(*rows)[0][0];
}

// Runs statements of one text column each in a batch; each one's value or
// error text, in order.
std::vector<std::string> runBatch(DBTX& db, const Context& ctx, std::initializer_list<const char*> sqls) {
  std::vector<std::string> got;
  std::unique_ptr<Batch> batch = db.NewBatch(ctx);
  for (const char* sql : sqls) {
    batch->Queue(sql, {}, [&got](Result<std::unique_ptr<Rows>> rows) {
      std::string v;
      Status s = rows ? Row(std::move(*rows)).Scan({&v}) : Status(rows.error());
      got.push_back(s ? v : s.error().message);
    });
  }
  batch->Wait();
  return got;
}

std::vector<std::string> runBatch(TestDatabase& db, const Context& ctx, std::initializer_list<const char*> sqls) {
  return runBatch(*db.DB(), ctx, sqls);
}

std::shared_ptr<DBTX> open(const std::string& conninfo) {
  Result<std::shared_ptr<DBTX>> db = Open("postgres", conninfo);
  EXPECT_TRUE(db) << db.error().message;
  return db ? *db : nullptr;
}

struct Stored {
  UUID user, feed;
};

Stored userAndFeed(TestDatabase& db) {
  auto ctx = Context::Background();
  Result<User> user = db.Queries().CreateUser(*ctx, testing::UserParams("ann"));
  EXPECT_TRUE(user) << user.error().message;
  if (!user) return {};
  Result<Feed> feed = db.Queries().CreateFeed(*ctx, testing::FeedParams(user->ID, "f", "http://f.example/"));
  EXPECT_TRUE(feed) << feed.error().message;
  return {user->ID, feed ? feed->ID : UUID{}};
}

// Every statement of a batch is its own transaction: a refused post fails
// alone, the others are stored, and the callbacks run in queue order; the
// same on every route to the server, poolers included.
TEST(BatchTest, StatementsFailAloneAndReportInOrder) {
  for (TestDatabase::Route route : TestDatabase::kRoutes) {
    SCOPED_TRACE(TestDatabase::RouteName(route));
    TestDatabase db;
    Stored s = userAndFeed(db);
    auto ctx = Context::Background();
    const size_t count = 9;
    const size_t refused = 4;  // names a feed that does not exist

    Queries q(open(db.ConnInfoVia(route)));
    std::vector<std::string> got;
    std::vector<std::string> want;
    std::unique_ptr<Batch> batch = q.NewBatch(*ctx);
    q.MarkFeedAsFetched(*batch, {NullTimestamp{Now(), true}, s.feed, UUID{}, {}},
                        [&](Status st) { got.push_back("mark " + outcome(st)); });
    want.push_back("mark ok");
    for (size_t i = 0; i < count; ++i) {
      CreatePostParams p = testing::PostParams(s.feed, "post " + std::to_string(i), "u" + std::to_string(i), {});
      if (i == refused) p.FeedID = testing::RandomID();
      Params args = {param(p.ID),  param(p.CreatedAt),   param(p.UpdatedAt),   param(p.Title),
                     param(p.Url), param(p.Description), param(p.PublishedAt), param(p.FeedID)};
      batch->Queue(kCreatePost, std::move(args), [&got, i](Result<std::unique_ptr<Rows>> rows) {
        Post post;
        Status s = rows ? Row(std::move(*rows)).Scan({&post.ID, &post.CreatedAt, &post.UpdatedAt, &post.Title,
                                                      &post.Url, &post.Description, &post.PublishedAt, &post.FeedID})
                        : Status(rows.error());
        got.push_back(std::to_string(i) + " " + (s ? post.Title : s.error().message));
      });
      want.push_back(std::to_string(i) + " " +
                     (i == refused ? "pq: insert or update on table \"posts\" violates foreign key constraint "
                                     "\"posts_feed_id_fkey\" (23503)"
                                   : "post " + std::to_string(i)));
    }
    batch->Wait();

    EXPECT_EQ(got, want);
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM posts"), std::to_string(count - 1));
    EXPECT_EQ(scalar(db, "SELECT count(*) FROM feeds WHERE last_fetched_at IS NOT NULL"), "1");
  }
}

// Outcomes are delivered as they arrive, not when the batch is waited for:
// queueing a statement first delivers the one before it.
TEST(BatchTest, OutcomesArriveWhileQueueing) {
  TestDatabase db;
  auto ctx = Context::Background();
  std::unique_ptr<Batch> batch = db.Queries().NewBatch(*ctx);
  std::vector<std::string> got = {};
  for (const char* sql : {"SELECT 'a'", "SELECT 'b'"}) {
    batch->Queue(sql, {}, [&](Result<std::unique_ptr<Rows>> rows) {
      std::string v;
      Status s = rows ? Row(std::move(*rows)).Scan({&v}) : Status(rows.error());
      got.push_back(s ? v : s.error().message);
    });
  }
  EXPECT_EQ(got, std::vector<std::string>{"a"});
  batch->Wait();
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

// Statements go out unnamed: nothing stays prepared in the session under a
// name that another client of a pooler could run.
TEST(BatchTest, NoStatementStaysPreparedOnTheServer) {
  TestDatabase db;
  auto ctx = Context::Background();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db.Queries().GetAllUsers(*ctx));
  std::unique_ptr<Batch> batch = db.Queries().NewBatch(*ctx);
  for (int i = 0; i < 3; ++i) db.Queries().MarkFeedAsFetched(*batch, {NullTimestamp{Now(), true}, UUID{}, UUID{}, {}}, [](Status) {});
  batch->Wait();
  std::string count;
  Status s = db.DB()->QueryRowContext(*ctx, "SELECT count(*)::text FROM pg_prepared_statements", {}).Scan({&count});
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(count, "0");
}

// A statement whose first run fails, at parsing or at executing, and a
// session reset the way poolers reset sessions, all leave later runs working.
TEST(BatchTest, StatementsSurviveFailuresAndSessionResets) {
  TestDatabase db;
  auto ctx = Context::Background();
  DBTX& handle = *db.DB();

  const char* missing = "SELECT count(*)::text FROM later";
  std::string n;
  Status first = handle.QueryRowContext(*ctx, missing, {}).Scan({&n});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message, "pq: relation \"later\" does not exist (42P01)");
  ASSERT_TRUE(db.Exec("CREATE TABLE later (x int)"));
  Status second = handle.QueryRowContext(*ctx, missing, {}).Scan({&n});
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(n, "0");

  ASSERT_TRUE(db.Queries().CreateUser(*ctx, testing::UserParams("ann")));
  Result<User> taken = db.Queries().CreateUser(*ctx, testing::UserParams("ann"));
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message, "pq: duplicate key value violates unique constraint \"users_name_key\" (23505)");

  for (const char* drop : {"DEALLOCATE ALL", "DISCARD ALL"}) {
    SCOPED_TRACE(drop);
    Result<ExecResult> dropped = handle.ExecContext(*ctx, drop, {});
    ASSERT_TRUE(dropped) << dropped.error().message;
    Result<std::vector<User>> users = db.Queries().GetAllUsers(*ctx);
    ASSERT_TRUE(users) << users.error().message;
    EXPECT_EQ(users->size(), 1u);
  }
}

// A statement whose text does not parse fails with the server's error, and
// nothing else fails.
TEST(BatchTest, ParseErrorFailsOnlyItsOwnStatements) {
  TestDatabase db;
  auto ctx = Context::Background();
  std::vector<std::string> got = runBatch(db, *ctx, {"SELECT 1", "SELEC 2", "SELECT 3", "SELEC 2"});
  const std::string syntax = "pq: syntax error at or near \"SELEC\" (42601)";
  EXPECT_EQ(got, (std::vector<std::string>{"1", syntax, "3", syntax}));
}

// Losing the connection in the middle of a batch fails every statement whose
// result had not arrived with the server's last word; those before it keep
// theirs, and the next batch runs on a fresh connection.
TEST(BatchTest, LostConnectionFailsTheRest) {
  TestDatabase db;
  auto ctx = Context::Background();
  std::thread interrupter([&] {
    for (int i = 0; i < 500; ++i) {
      std::string pid = scalar(
          db, "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND query = 'SELECT pg_sleep(30)'");
      if (!pid.empty()) {
        EXPECT_EQ(scalar(db, "SELECT pg_terminate_backend(" + pid + ", 5000)"), "t");
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "the sleep never started";
  });
  std::vector<std::string> got = runBatch(db, *ctx, {"SELECT 'a'", "SELECT 'b'", "SELECT pg_sleep(30)", "SELECT 'c'"});
  interrupter.join();
  const std::string lost = "pq: terminating connection due to administrator command (57P01)";
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", lost, lost}));

  Result<std::vector<User>> after = db.Queries().GetAllUsers(*Context::Background());
  EXPECT_TRUE(after) << after.error().message;
}

// A cancellation while a statement of a batch runs on the server stops that
// statement, on every route: it and every statement not yet sent fail with
// "context canceled"; none behind it runs (a statement already sent would run
// and report its true outcome). Afterwards the table holds
// exactly the rows whose statements reported success, and the server runs
// nothing more for the batch.
TEST(BatchTest, CancelStopsTheServersWork) {
  for (TestDatabase::Route route : TestDatabase::kRoutes) {
    SCOPED_TRACE(TestDatabase::RouteName(route));
    TestDatabase db;
    ASSERT_TRUE(db.Exec("CREATE TABLE t (x int)"));
    const int count = 60, sleeper = 2;
    std::vector<std::string> statements;
    for (int i = 0; i < count; ++i) {
      statements.push_back(i == sleeper ? "SELECT pg_sleep(30)::text"
                                        : "INSERT INTO t VALUES (" + std::to_string(i) + ") RETURNING x::text");
    }

    auto ctx = Context::Background();
    std::thread canceller([&] {
      for (int i = 0; i < 500; ++i) {
        if (!scalar(db, "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND "
                        "query = 'SELECT pg_sleep(30)::text'")
                 .empty()) {
          ctx->Cancel();
          return;
        }
        std::this_thread::sleep_for(20ms);
      }
      ADD_FAILURE() << "the sleep never started";
      ctx->Cancel();
    });
    std::shared_ptr<DBTX> handle = open(db.ConnInfoVia(route));
    std::vector<std::string> got;
    auto start = std::chrono::steady_clock::now();
    {
      std::unique_ptr<Batch> batch = handle->NewBatch(*ctx);
      for (const std::string& sql : statements) {
        batch->Queue(sql, {}, [&got](Result<std::unique_ptr<Rows>> rows) {
          std::string v;
          Status s = rows ? Row(std::move(*rows)).Scan({&v}) : Status(rows.error());
          got.push_back(s ? v : s.error().message);
        });
      }
      batch->Wait();
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    canceller.join();
    EXPECT_LT(elapsed, 10s);

    ASSERT_EQ(got.size(), statements.size());
    EXPECT_EQ(got[0], "0");
    EXPECT_EQ(got[1], "1");
    EXPECT_EQ(got[sleeper], "context canceled");
    std::string reported;
    for (int i = 0; i < count; ++i) {
      if (got[i] == std::to_string(i)) reported += (reported.empty() ? "" : ",") + got[i];
      else EXPECT_EQ(got[i], "context canceled") << "statement " << i;
    }
    EXPECT_EQ(reported, "0,1");

    // Whatever the server still does for the batch ends within moments.
    const char* active =
        "SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND pid <> pg_backend_pid() "
        "AND datname = current_database()";
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (scalar(db, active) != "0" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(scalar(db, active), "0") << "the server still runs the cancelled statement";
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(scalar(db, "SELECT string_agg(x::text, ',' ORDER BY x) FROM t"), reported);

    // The handle goes on working.
    EXPECT_EQ(runBatch(*handle, *Context::Background(), {"SELECT 'after'"}), std::vector<std::string>{"after"});
  }
}

}  // namespace
}  // namespace drumo::database
