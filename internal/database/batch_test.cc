#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "internal/common/context.h"
#include "internal/database/db.h"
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
std::vector<std::string> runBatch(TestDatabase& db, const Context& ctx, std::initializer_list<const char*> sqls) {
  std::vector<std::string> got;
  Batch batch = db.Queries().NewBatch(ctx);
  for (const char* sql : sqls) {
    batch.Queue(sql, {}, [&got](Result<std::unique_ptr<Rows>> rows) {
      std::string v;
      Status s = rows ? Row(std::move(*rows)).Scan({&v}) : Status(rows.error());
      got.push_back(s ? v : s.error().message);
    });
  }
  batch.Send();
  return got;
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
// alone, the others are stored, and the callbacks run in queue order, also
// across the points where a long batch is sent in parts.
TEST(BatchTest, StatementsFailAloneAndReportInOrder) {
  TestDatabase db;
  Stored s = userAndFeed(db);
  auto ctx = Context::Background();
  const size_t count = 2 * Batch::kMaxQueued + 7;
  const size_t refused = Batch::kMaxQueued + 3;  // reuses an earlier post's id

  std::vector<std::string> got;
  std::vector<std::string> want;
  std::vector<UUID> ids;
  Batch batch = db.Queries().NewBatch(*ctx);
  db.Queries().MarkFeedAsFetched(batch, {NullTimestamp{Now(), true}, s.feed},
                                 [&](Status st) { got.push_back("mark " + outcome(st)); });
  want.push_back("mark ok");
  for (size_t i = 0; i < count; ++i) {
    CreatePostParams p = testing::PostParams(s.feed, "post " + std::to_string(i), "u" + std::to_string(i), {});
    if (i == refused) p.ID = ids[1];
    ids.push_back(p.ID);
    db.Queries().CreatePost(batch, p, [&, i](Result<Post> post) {
      got.push_back(std::to_string(i) + " " + (post ? post->Title : post.error().message));
    });
    want.push_back(std::to_string(i) + " " +
                   (i == refused ? "pq: duplicate key value violates unique constraint \"posts_pkey\" (23505)"
                                 : "post " + std::to_string(i)));
  }
  batch.Send();

  EXPECT_EQ(got, want);
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM posts"), std::to_string(count - 1));
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM feeds WHERE last_fetched_at IS NOT NULL"), "1");
}

// Each fixed statement is parsed once per connection, under its exact text,
// and then run by name.
TEST(BatchTest, StatementsArePreparedOncePerConnection) {
  TestDatabase db;
  auto ctx = Context::Background();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db.Queries().GetAllUsers(*ctx));
  std::string count, text;
  Status s = db.DB()
                 ->QueryRowContext(*ctx,
                                   "SELECT count(*)::text, max(statement) FROM pg_prepared_statements "
                                   "WHERE statement LIKE '-- name: GetAllUsers%'",
                                   {})
                 .Scan({&count, &text});
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(count, "1");
  EXPECT_EQ(text, kGetAllUsers);
}

// A statement whose first run fails, at parsing or at executing, and a
// session that dropped its prepared statements, all leave later runs working.
TEST(BatchTest, PreparedStatementsSurviveFailuresAndDeallocation) {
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

// A statement whose text does not parse fails every statement queued under it
// with the server's error, and nothing else.
TEST(BatchTest, ParseErrorFailsOnlyItsOwnStatements) {
  TestDatabase db;
  auto ctx = Context::Background();
  std::vector<std::string> got = runBatch(db, *ctx, {"SELECT 1", "SELEC 2", "SELECT 3", "SELEC 2"});
  const std::string syntax = "pq: syntax error at or near \"SELEC\" (42601)";
  EXPECT_EQ(got, (std::vector<std::string>{"1", syntax, "3", syntax}));
}

// Cancelling in the middle of a batch, or losing the connection there, fails
// every statement whose result had not arrived; those before it keep theirs,
// and the next batch runs on a fresh connection.
TEST(BatchTest, CancelOrLostConnectionFailsTheRest) {
  struct Case {
    const char* name;
    bool cancel;  // else the server ends the session
    const char* firstLost;
  };
  const Case cases[] = {
      {"cancel", true, "context canceled"},
      {"terminated", false, "pq: terminating connection due to administrator command (57P01)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDatabase db;
    auto ctx = Context::Background();
    std::thread interrupter([&] {
      for (int i = 0; i < 500; ++i) {
        std::string pid = scalar(db, "SELECT pid FROM pg_stat_activity WHERE query = 'SELECT pg_sleep(30)'");
        if (!pid.empty()) {
          if (c.cancel) {
            ctx->Cancel();
          } else {
            EXPECT_EQ(scalar(db, "SELECT pg_terminate_backend(" + pid + ", 5000)"), "t");
          }
          return;
        }
        std::this_thread::sleep_for(20ms);
      }
      ADD_FAILURE() << "the sleep never started";
    });
    std::vector<std::string> got = runBatch(db, *ctx, {"SELECT 'a'", "SELECT 'b'", "SELECT pg_sleep(30)", "SELECT 'c'"});
    interrupter.join();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], "a");
    EXPECT_EQ(got[1], "b");
    EXPECT_EQ(got[2], c.firstLost);
    EXPECT_NE(got[3], "c");
    if (c.cancel) {
      EXPECT_EQ(got[3], "context canceled");
    }

    auto fresh = Context::Background();
    Result<std::vector<User>> after = db.Queries().GetAllUsers(*fresh);
    EXPECT_TRUE(after) << after.error().message;
  }
}

}  // namespace
}  // namespace drumo::database
