// A database server whose every process is stopped (SIGSTOP), mid-statement:
// its kernel still acknowledges what agg sends and answers keepalive probes,
// so only a probe with a new connection tells that it is silent. agg, with
// the shipped DatabaseLimits, notices once they have passed, the pass fails
// with its usual line, and once the server goes on a pass fetches again.
// (The next pass failing alike, the store step and a cut network are
// internal/rss/silent_database_test.cc's cases, with short limits.)
#include <chrono>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/database/pq/database_limits.h"
#include "tests/support/http_server.h"
#include "tests/support/private_cluster.h"
#include "tests/support/pty.h"
#include "tests/support/rss_document.h"
#include "tests/support/run_drumo.h"
#include "tests/support/statement_watch.h"
#include "tests/support/temp_home.h"
#include "tests/support/test_database.h"

namespace drumo::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

long long millis(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// A cluster of the test's own reached over TCP, a feed of two items, and two
// sessions through the socket directory: one to hold a lock that keeps one
// of agg's statements outstanding when the server is stopped, one to watch.
// Members are destroyed in reverse order, so on every way out agg is killed
// before the cluster's destructor resumes and stops the server.
class FrozenServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(cluster_.ConnInfo().empty());
    server_.Route("/feed", Respond({.body = RssDocument({{"a", "http://example.com/a", "", ""},
                                                          {"b", "http://example.com/b", "", ""}})}));
    ASSERT_NO_FATAL_FAILURE(RegisterWithFeed(
        home_, "host=127.0.0.1 port=" + std::to_string(cluster_.Port()) + " user=postgres dbname=drumo sslmode=disable",
        server_.URL("/feed")));
    Result<PGconnPtr> lock = Connect(cluster_.ConnInfo());
    Result<PGconnPtr> admin = Connect(cluster_.ConnInfo());
    ASSERT_TRUE(lock) << lock.error().message;
    ASSERT_TRUE(admin) << admin.error().message;
    lock_ = std::move(*lock);
    admin_ = std::move(*admin);
  }

  // Takes the lock on table, starts agg and waits until its statement named
  // name waits for the lock.
  void startAggWaitingOn(const std::string& table, const std::string& name) {
    FirstValue(lock_.get(), "BEGIN; LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE; SELECT 1");
    agg_.emplace(std::vector<std::string>{"agg", "2s"}, home_.Path());
    ASSERT_TRUE(AwaitFirstValue(admin_.get(), Waiting(name), "1", 30s)) << name << " never waited";
  }

  // Stops the server: the moment it was stopped.
  Clock::time_point freeze() {
    EXPECT_TRUE(cluster_.Freeze());
    return Clock::now();
  }

  // Waits until agg has printed line count times; the moment it had.
  Clock::time_point printed(const std::string& line, int count) {
    EXPECT_TRUE(agg_->WaitForOutput(line, count, 90s)) << agg_->Output();
    return Clock::now();
  }

  // Resumes the server and ends the statement agg gave up, which the server
  // does not notice while it waits, and then the lock.
  void thaw(const std::string& name) {
    cluster_.Thaw();
    EndStatements(admin_.get(), name);
    FirstValue(lock_.get(), "COMMIT");
  }

  // Stops agg with q; its whole output.
  std::string stop() {
    agg_->Type("q");
    EXPECT_EQ(agg_->WaitExit(30s), 0) << agg_->Output();
    EXPECT_TRUE(agg_->Output().ends_with("Stopping feed agg command\r\n")) << agg_->Output();
    return agg_->Output();
  }

  PrivateCluster cluster_{"frozen-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name())};
  TempHome home_;
  HttpServer server_;
  PGconnPtr lock_, admin_;
  std::optional<PtyDrumo> agg_;
};

// Stopped while the pass's lookup waits: the lookup fails once a probe has
// gone unanswered, the shipped bounds after the freeze; once the server goes
// on, a pass fetches again.
TEST_F(FrozenServerTest, WhileLookingUp) {
  startAggWaitingOn("feeds", "GetNextFeedToFetch");
  const std::string failed = "Failed to lookup next feed to fetch\r\n";
  const auto frozen = freeze();
  const auto took = printed(failed, 1) - frozen;
  std::cout << "frozen server noticed after " << millis(took) << " ms\n";
  const database::DatabaseLimits shipped;
  EXPECT_GE(took, shipped.silenceProbe + shipped.probeBound - 1s);
  EXPECT_LT(took, shipped.silenceProbe + shipped.probeBound + 10s);
  thaw("GetNextFeedToFetch");
  EXPECT_TRUE(agg_->WaitForOutput("Fetching feed 'f'\r\n", 1, 60s)) << agg_->Output();
  EXPECT_TRUE(stop().starts_with(failed));
}

}  // namespace
}  // namespace drumo::testing
