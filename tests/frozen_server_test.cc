// A database server whose every process is stopped (SIGSTOP), mid-statement:
// its kernel still acknowledges what agg sends and answers keepalive probes,
// so only a probe with a new connection tells that it is silent. agg notices
// within a minute, the pass fails with its usual line, the next pass (which
// has to connect anew) fails alike, and once the server goes on a pass
// fetches again.
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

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
using Clock = std::chrono::steady_clock;

std::string first(PGconn* conn, const std::string& sql) {
  Result<SqlRows> rows = RunSql(conn, sql);
  EXPECT_TRUE(rows) << sql << ": " << rows.error().message;
  return rows && !rows->empty() && (*rows)[0][0] ? *(*rows)[0][0] : "";
}

long long millis(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

TEST(FrozenServerTest, AggNoticesAFrozenServerAndGoesOn) {
  // Declared first, so that on every way out agg is killed before the
  // cluster's destructor resumes and stops the server.
  PrivateCluster cluster("frozen");
  ASSERT_FALSE(cluster.ConnInfo().empty());
  TempHome home;
  home.WriteConfig("host=127.0.0.1 port=" + std::to_string(cluster.Port()) + " user=postgres dbname=drumo sslmode=disable",
                   "");
  HttpServer server;
  server.Route("/feed", Respond({.body = RssDocument({})}));
  ASSERT_EQ(RunDrumo({"register", "alice"}, {.home = home.Path()}).status, 0);
  ASSERT_EQ(RunDrumo({"addfeed", "f", server.URL("/feed")}, {.home = home.Path()}).status, 0);

  // A lock that keeps agg's first statement outstanding at the server when
  // it is stopped. (Watched from another session: one in a transaction sees
  // the server's activity as it was when the transaction began.)
  Result<PGconnPtr> lock = Connect(cluster.ConnInfo());
  Result<PGconnPtr> admin = Connect(cluster.ConnInfo());
  ASSERT_TRUE(lock) << lock.error().message;
  ASSERT_TRUE(admin) << admin.error().message;
  first(lock->get(), "BEGIN; LOCK TABLE feeds IN ACCESS EXCLUSIVE MODE; SELECT 1");
  const std::string waiting = "SELECT count(*)::text FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                              "query LIKE '-- name: GetNextFeedToFetch %'";

  PtyDrumo agg({"agg", "2s"}, home.Path());
  for (auto deadline = Clock::now() + 30s; first(admin->get(), waiting) != "1" && Clock::now() < deadline;) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(first(admin->get(), waiting), "1") << "the lookup never waited";

  ASSERT_TRUE(cluster.Freeze());
  const auto frozen = Clock::now();
  const std::string failed = "Failed to lookup next feed to fetch\r\n";
  ASSERT_TRUE(agg.WaitForOutput(failed, 1, 90s)) << agg.Output();
  const auto statement = Clock::now() - frozen;
  // The next pass meets the stopped server with a new connection.
  ASSERT_TRUE(agg.WaitForOutput(failed, 2, 90s)) << agg.Output();
  const auto connecting = Clock::now() - frozen - statement;
  cluster.Thaw();
  std::cout << "frozen server noticed after " << millis(statement) << " ms (statement), " << millis(connecting)
            << " ms more (connecting)\n";
  EXPECT_LT(statement, 60s);
  EXPECT_LT(connecting, 60s);

  // The server does not notice that agg gave the statement up while it
  // waits; ended here, it cannot claim the feed once the lock goes.
  first(admin->get(), "SELECT count(pg_terminate_backend(pid, 10000)) FROM pg_stat_activity WHERE "
                      "query LIKE '-- name: GetNextFeedToFetch %' AND pid <> pg_backend_pid()");
  first(lock->get(), "COMMIT");
  EXPECT_TRUE(agg.WaitForOutput("Fetching feed 'f'\r\n", 1, 60s)) << agg.Output();
  agg.Type("q");
  EXPECT_EQ(agg.WaitExit(30s), 0) << agg.Output();
  EXPECT_TRUE(agg.Output().starts_with(failed + failed)) << agg.Output();
  EXPECT_TRUE(agg.Output().ends_with("Stopping feed agg command\r\n")) << agg.Output();
}

}  // namespace
}  // namespace drumo::testing
