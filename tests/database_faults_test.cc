// The program against a database server that goes away, was never there, or
// keeps a statement waiting: failures are reported as each command says, the
// aggregation loop outlives the outage and reconnects, and a stop key cancels
// a waiting statement on the server too.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/common/context.h"
#include "internal/database/db.h"
#include "tests/support/drumo_test.h"
#include "tests/support/http_server.h"
#include "tests/support/private_cluster.h"
#include "tests/support/pty.h"
#include "tests/support/rss_document.h"
#include "tests/support/run_drumo.h"
#include "tests/support/temp_home.h"
#include "tests/support/test_database.h"

namespace drumo::testing {
namespace {

using namespace std::chrono_literals;

const std::string kLookupFailed = "Failed to lookup next feed to fetch\r\n";
const std::string kStopping = "Stopping feed agg command\r\n";

std::string OneItem(const std::string& title) {
  return RssDocument({{title, "http://example.com/" + std::to_string(std::hash<std::string>{}(title)), "", ""}});
}

TEST(DatabaseFaultTest, AggOutlivesServerRestartsAndOutages) {
  PrivateCluster cluster("outages");
  ASSERT_FALSE(cluster.ConnInfo().empty());
  TempHome home;
  HttpServer server;
  ASSERT_NO_FATAL_FAILURE(RegisterWithFeed(home, cluster.ConnInfo(), server.URL("/feed")));

  // The first two fetches restart the server while the pass waits for the
  // answer, so the connection the pass used for its lookup is dead by the time
  // it stores the posts.
  auto requests = std::make_shared<std::atomic<int>>(0);
  server.Route("/feed", [&cluster, requests](const HttpRequest& req, ResponseWriter& w) {
    int n = ++*requests;
    if (n <= 2) {
      cluster.Stop(n == 1 ? "fast" : "immediate");
      cluster.Start();
    }
    Respond({.body = OneItem("item " + std::to_string(n))})(req, w);
  });
  PtyDrumo agg({"agg", "1s"}, home.Path());
  ASSERT_TRUE(agg.WaitForOutput("  Saved post 'item 2'\r\n", 1, 120s)) << agg.Output();
  EXPECT_EQ(agg.Output(),
            "Fetching feed 'f'\r\n  Saved post 'item 1'\r\n"
            "Fetching feed 'f'\r\n  Saved post 'item 2'\r\n");

  // An outage of several passes: each fails and the loop goes on.
  cluster.Stop("fast");
  int failed = CountOf(agg.Output(), kLookupFailed);
  EXPECT_TRUE(agg.WaitForOutput(kLookupFailed, failed + 2, 60s)) << agg.Output();
  cluster.Start();
  int saved = CountOf(agg.Output(), "  Saved post 'item ");
  EXPECT_TRUE(agg.WaitForOutput("  Saved post 'item ", saved + 1, 60s)) << agg.Output();

  agg.Type("q");
  EXPECT_EQ(agg.WaitExit(30s), 0);
  EXPECT_TRUE(agg.Output().ends_with(kStopping)) << agg.Output();

  PGconnPtr check(PQconnectdb(cluster.ConnInfo().c_str()));
  PGresult* r = PQexec(check.get(), "SELECT count(*) FROM posts WHERE title IN ('item 1', 'item 2')");
  ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(check.get());
  EXPECT_STREQ(PQgetvalue(r, 0, 0), "2");
  PQclear(r);
  // Every pass ended its claim, those the restarts and the outage cut short too.
  r = PQexec(check.get(), "SELECT count(*) FROM feeds WHERE fetch_claimed_until > now()");
  ASSERT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(check.get());
  EXPECT_STREQ(PQgetvalue(r, 0, 0), "0");
  PQclear(r);
}

TEST(DatabaseFaultTest, UnreachableServerFailsEveryCommand) {
  TempHome empty;  // a socket directory where no server listens
  const struct {
    const char* name;
    std::string connInfo;
  } servers[] = {
      {"socket directory without a server", "host=" + empty.Path() + " port=5432 user=postgres dbname=drumo"},
      {"TCP port without a listener", "host=127.0.0.1 port=1 user=postgres dbname=drumo"},
      {"URL, TCP port without a listener", "postgres://postgres@127.0.0.1:1/drumo"},
  };
  const struct {
    std::vector<std::string> args;
    const char* fixed;  // the command's own message in place of the client's error
  } commands[] = {
      {{"login", "alice"}, "Failed to login"},
      {{"register", "bob"}, nullptr},
      {{"reset"}, nullptr},
      {{"users"}, nullptr},
      {{"addfeed", "Blog", "http://example.com/feed"}, nullptr},
      {{"feeds"}, nullptr},
      {{"follow", "http://example.com/feed"}, nullptr},
      {{"following"}, nullptr},
      {{"unfollow", "http://example.com/feed"}, nullptr},
      {{"browse", "5"}, nullptr},
  };
  for (const auto& s : servers) {
    SCOPED_TRACE(s.name);
    // The client's own error, as the database layer reports it.
    auto db = database::Open("postgres", s.connInfo);
    ASSERT_TRUE(db);
    auto users = database::New(*db)->GetAllUsers(*Context::Background());
    ASSERT_FALSE(users);
    const std::string clientError = users.error().message;

    TempHome home;
    home.WriteConfig(s.connInfo, "alice");
    const std::optional<std::string> config = home.ReadConfig();
    for (const auto& c : commands) {
      SCOPED_TRACE(c.args[0]);
      DrumoRun run = RunDrumo(c.args, {.home = home.Path()});
      EXPECT_EQ(run.out, ErrorLine(c.args[0], c.fixed != nullptr ? c.fixed : clientError));
      EXPECT_EQ(run.status, 1);
      EXPECT_EQ(home.ReadConfig(), config);
    }
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(home.Path())) files.push_back(entry.path().filename());
    EXPECT_EQ(files, std::vector<std::string>{".drumoconfig.json"});

    // agg reports each failed pass and goes on until stopped.
    PtyDrumo agg({"agg", "200ms"}, home.Path());
    EXPECT_TRUE(agg.WaitForOutput(kLookupFailed, 3, 30s)) << agg.Output();
    agg.Type("q");
    EXPECT_EQ(agg.WaitExit(30s), 0);
    int passes = CountOf(agg.Output(), kLookupFailed);
    std::string want;
    for (int i = 0; i < passes; ++i) want += kLookupFailed;
    EXPECT_EQ(agg.Output(), want + kStopping);
    EXPECT_EQ(home.ReadConfig(), config);
  }
}

class DatabaseFaultCancelTest : public DrumoTest {
 protected:
  /// Rows of pg_stat_activity for drumo's lookup in this test's database,
  /// leaving out the sessions of the test itself.
  std::string LookupsWaiting(int lockPid, const std::string& condition) {
    auto rows = Sql("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()"
                    " AND pid <> pg_backend_pid() AND pid <> " + std::to_string(lockPid) +
                    " AND query LIKE '-- name: GetNextFeedToFetch%' AND " + condition);
    return rows.empty() ? "" : rows[0][0];
  }

  /// Polls until LookupsWaiting gives want, for up to a generous limit.
  bool AwaitLookups(int lockPid, const std::string& condition, const std::string& want) {
    for (auto deadline = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < deadline;) {
      if (LookupsWaiting(lockPid, condition) == want) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
};

TEST_F(DatabaseFaultCancelTest, StoppingCancelsALookupWaitingForALock) {
  Register("alice");
  AddFeed("f", "http://127.0.0.1:1/feed");
  const struct {
    const char* name;
    std::function<void(PtyDrumo&)> stop;
  } cases[] = {
      {"q", [](PtyDrumo& agg) { agg.Type("q"); }},
      {"Ctrl-C", [](PtyDrumo& agg) { agg.Type("\x03"); }},
      {"SIGTERM", [](PtyDrumo& agg) { agg.Signal(SIGTERM); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Another session holds the feeds table, so the pass's first statement waits.
    PGconnPtr lock(PQconnectdb(db_.ConnInfo().c_str()));
    ASSERT_EQ(PQstatus(lock.get()), CONNECTION_OK) << PQerrorMessage(lock.get());
    for (const char* sql : {"BEGIN", "LOCK TABLE feeds IN ACCESS EXCLUSIVE MODE"}) {
      PGresult* r = PQexec(lock.get(), sql);
      EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << sql << ": " << PQerrorMessage(lock.get());
      PQclear(r);
    }
    const int lockPid = PQbackendPID(lock.get());

    PtyDrumo agg({"agg", "1h"}, home_.Path());
    ASSERT_TRUE(AwaitLookups(lockPid, "wait_event_type = 'Lock'", "1")) << "the lookup never waited for the lock";
    agg.ReadFor(200ms);
    EXPECT_EQ(agg.Output(), "");

    auto stopped = std::chrono::steady_clock::now();
    c.stop(agg);
    EXPECT_EQ(agg.WaitExit(30s), 0);
    // Without the cancellation the pass would wait for as long as the lock is held.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 15s);
    EXPECT_EQ(agg.Output(), kLookupFailed + kStopping);

    // The lock is still held: only a cancel request can have ended the
    // statement, since the server does not notice a client that went away
    // while its statement waits.
    EXPECT_TRUE(AwaitLookups(lockPid, "state = 'active'", "0")) << "drumo's lookup still runs on the server";

    PGresult* r = PQexec(lock.get(), "COMMIT");
    EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(lock.get());
    PQclear(r);
  }
  EXPECT_EQ(Sql("SELECT name, last_fetched_at IS NULL FROM feeds"),
            (std::vector<std::vector<std::string>>{{"f", "t"}}));
}

// The server ends the session while a command's rows are still coming: the
// command fails with its usual error line, after the lines of the rows that
// came before. To keep the statement running long enough, the table it reads
// is replaced by a view that yields each row after a short sleep.
using DatabaseFaultMidResultTest = DrumoTest;

TEST_F(DatabaseFaultMidResultTest, SessionEndedMidResultFailsTheCommand) {
  const std::string alice = Register("alice");
  const std::string rows = "3000";
  const std::vector<std::string> setup = {
      "INSERT INTO users SELECT gen_random_uuid(), now(), now(), 'user ' || i FROM generate_series(1, " + rows + ") i",
      "INSERT INTO feeds SELECT gen_random_uuid(), now(), now(), 'feed ' || i, 'http://f.example/' || i, '" + alice +
          "', NULL FROM generate_series(1, " + rows + ") i",
      "INSERT INTO follows SELECT gen_random_uuid(), now(), now(), '" + alice + "', id FROM feeds",
      "INSERT INTO posts SELECT gen_random_uuid(), now(), now(), 'post ' || url, url, '', now(), id FROM feeds",
      "CREATE FUNCTION slowly() RETURNS boolean LANGUAGE plpgsql VOLATILE AS "
      "$$ BEGIN PERFORM pg_sleep(0.002); RETURN true; END $$",
  };
  for (const std::string& sql : setup) Sql(sql);
  Run({"login", "alice"});

  const std::string ended = "pq: terminating connection due to administrator command (57P01)";
  const struct {
    std::vector<std::string> args;
    const char* table;      // made slow
    const char* statement;  // how the statement reading the rows starts
    std::string error;
    const char* line;       // how each listed row's line starts
  } cases[] = {
      // feeds reads its feeds and their owners through a cursor, a block at a time.
      {{"feeds"}, "feeds", "FETCH ", ended, "* feed "},
      {{"users"}, "users", "-- name: GetAllUsers ", ended, "* "},
      {{"following"}, "follows", "-- name: GetFollowsForUser ", "Unable to find follows for user", "* feed "},
      {{"browse", "1000000"}, "posts", "-- name: GetPostsForUser ", ended, "* feed "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const std::string table = c.table;
    Sql("ALTER TABLE " + table + " RENAME TO " + table + "_stored");
    Sql("CREATE VIEW " + table + " AS SELECT * FROM " + table + "_stored WHERE slowly()");

    DrumoRun run;
    std::thread command([&] { run = Run(c.args); });
    const std::string active = "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND state = "
                               "'active' AND query LIKE '" + std::string(c.statement) + "%'";
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (Sql(active).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(300ms);  // a part of the rows is sent
    EXPECT_EQ(Sql("SELECT pg_terminate_backend(pid, 10000)::text FROM (" + active + ") s"),
              (std::vector<std::vector<std::string>>{{"true"}}));
    command.join();

    EXPECT_EQ(run.status, 1);
    std::vector<std::string> lines = Lines(run.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back() + "\n", ErrorLine(c.args[0], c.error));
    lines.pop_back();
    EXPECT_LT(lines.size(), 3000u);
    for (const std::string& line : lines) EXPECT_TRUE(line.starts_with(c.line)) << line;
    if (c.args[0] == "feeds") {
      EXPECT_FALSE(lines.empty()) << "no line came before the failure";
      // The owners of the feeds read were looked up before the failure.
      for (const std::string& line : lines) EXPECT_TRUE(line.ends_with(" (alice)")) << line;
    }

    Sql("DROP VIEW " + table);
    Sql("ALTER TABLE " + table + "_stored RENAME TO " + table);
  }
}

}  // namespace
}  // namespace drumo::testing
