// A pass ends the claim on its feed on every way out, through the real
// binary: a stop while another session holds the feed's row locked ends
// within the release's bound, storing cut short by a stop or a lost
// connection gives the claim back (after the marking too), and so does a
// claim whose row came back only after the stop; a give-back leaves alone a
// claim that another agg took once the pass's ran out; a killed agg's feed
// is fetched again once its lease has run out; no fault of the server leaves
// a claim past the lease; and neither the claim nor the marking waits for a
// synchronous standby.
#include <signal.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/drumo_test.h"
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

const std::string kStopping = "Stopping feed agg command\r\n";
constexpr auto kPatience = 30s;  // generous: only a broken program waits this long

// Runs sql on conn; a failure fails the test.
SqlRows run(PGconn* conn, const std::string& sql) {
  Result<SqlRows> rows = RunSql(conn, sql);
  EXPECT_TRUE(rows) << sql << ": " << rows.error().message;
  return rows ? *rows : SqlRows{};
}

// Whether the feed's claim is in force, and whether it was ever fetched.
const std::string kClaimed = "SELECT (fetch_claimed_until > now())::text || ' ' || (last_fetched_at IS NULL)::text FROM feeds";

class ClaimTest : public DrumoTest {
 protected:
  void SetUp() override {
    Register("alice");
    Result<PGconnPtr> admin = Connect(db_.ConnInfo());
    ASSERT_TRUE(admin) << admin.error().message;
    admin_ = std::move(*admin);
  }

  // Another session takes the feed's row lock, as any open transaction that
  // updated it would hold it; it keeps it until Commit.
  PGconnPtr LockFeedRow() {
    Result<PGconnPtr> lock = Connect(db_.ConnInfo());
    EXPECT_TRUE(lock) << lock.error().message;
    if (!lock) return nullptr;
    run(lock->get(), "BEGIN; SELECT 1 FROM feeds FOR UPDATE");
    return std::move(*lock);
  }
  void Commit(PGconn* lock) { run(lock, "COMMIT"); }

  HttpServer server_;
  PGconnPtr admin_;
};

// SIGTERM while the fetch stalls and another session holds the feed's row:
// the claim's release waits for the lock no longer than its bound, so the
// stop ends within a few seconds however long the lock is held. A lock that
// goes within the bound lets the release end the claim; one that outlasts it
// leaves the claim to run out. Neither records a fetch.
TEST_F(ClaimTest, StopWithTheRowLockedEndsWithinTheBound) {
  server_.Route("/stall", NeverAnswer());
  AddFeed("stall", server_.URL("/stall"));
  const struct {
    const char* name;
    bool freedMidRelease;
    const char* claimed;
  } cases[] = {
      {"the lock outlasts the bound", false, "true true"},
      {"the lock goes while the release waits", true, "false true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(admin_.get(), "UPDATE feeds SET fetch_claimed_until = NULL");
    PtyDrumo agg({"agg", "1h"}, home_.Path());
    ASSERT_TRUE(agg.WaitForOutput("Fetching feed 'stall'\r\n", 1, kPatience)) << agg.Output();
    PGconnPtr lock = LockFeedRow();

    auto signalled = Clock::now();
    agg.Signal(SIGTERM);
    if (c.freedMidRelease) {
      EXPECT_TRUE(AwaitFirstValue(admin_.get(), Waiting("ReleaseFeedClaim"), "1", kPatience))
          << "the release never waited";
      Commit(lock.get());
    }
    EXPECT_EQ(agg.WaitExit(kPatience), 0) << agg.Output();
    auto took = Clock::now() - signalled;
    std::cout << "SIGTERM to exit: " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
              << " ms\n";
    // The release gives up after 2 s and its cut ends within 1 s more; a
    // loaded machine gets a margin on top.
    EXPECT_LT(took, 10s);
    EXPECT_EQ(agg.Output(), "Fetching feed 'stall'\r\nFailed to fetch feed 'stall'\r\n" + kStopping);
    EXPECT_EQ(run(admin_.get(), kClaimed), (SqlRows{{c.claimed}}));
    // The release's statement was cut short on the server too.
    EXPECT_TRUE(AwaitFirstValue(admin_.get(), Waiting("ReleaseFeedClaim"), "0", kPatience));
    if (!c.freedMidRelease) Commit(lock.get());
  }
}

// A fetch that succeeded, whose marking and posts are cut short by a stop or
// by the loss of the connection while the marking waits for a lock: the
// posts are not stored, the marking fails, and the claim is given back
// (through a new connection, when the old one is gone), leaving the feed
// first in line, unfetched, for the next pass.
TEST_F(ClaimTest, StoringCutShortGivesTheClaimBack) {
  auto answer = std::make_shared<std::atomic<bool>>(false);
  const std::string doc = RssDocument({{"one", "http://example.com/1", "", ""}, {"two", "http://example.com/2", "", ""}});
  server_.Route("/feed", [answer, doc](const HttpRequest& req, ResponseWriter& w) {
    while (!*answer) {
      if (!w.Sleep(20ms)) return;
    }
    Respond({.body = doc})(req, w);
  });
  AddFeed("f", server_.URL("/feed"));
  const struct {
    const char* name;
    bool stop;  // SIGTERM, or else the server ends agg's session
  } cases[] = {{"stopped", true}, {"connection lost", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *answer = false;
    run(admin_.get(), "UPDATE feeds SET fetch_claimed_until = NULL");
    PtyDrumo agg({"agg", "1h"}, home_.Path());
    ASSERT_TRUE(agg.WaitForOutput("Fetching feed 'f'\r\n", 1, kPatience)) << agg.Output();
    PGconnPtr lock = LockFeedRow();
    *answer = true;
    ASSERT_TRUE(AwaitFirstValue(admin_.get(), Waiting("MarkFeedAsFetched"), "1", kPatience))
        << "the marking never waited";

    if (c.stop) {
      agg.Signal(SIGTERM);
    } else {
      EXPECT_EQ(run(admin_.get(), "SELECT pg_terminate_backend(pid, 10000)::text FROM pg_stat_activity WHERE "
                                  "datname = current_database() AND query LIKE '-- name: MarkFeedAsFetched %'"),
                (SqlRows{{"true"}}));
    }
    const std::string cut =
        "Fetching feed 'f'\r\n  Skipping saving post 'one'\r\n  Skipping saving post 'two'\r\n"
        "Failed to mark feed as fetched.\r\n";
    EXPECT_TRUE(agg.WaitForOutput(cut, 1, kPatience)) << agg.Output();
    Commit(lock.get());
    EXPECT_TRUE(AwaitFirstValue(admin_.get(), kClaimed, "false true", kPatience)) << "the claim was not given back";
    if (!c.stop) agg.Type("q");
    EXPECT_EQ(agg.WaitExit(kPatience), 0) << agg.Output();
    EXPECT_EQ(agg.Output(), cut + kStopping);
    EXPECT_EQ(run(admin_.get(), "SELECT count(*)::text FROM posts"), (SqlRows{{"0"}}));
  }
}

// The marking committed and the store then failed (the server ended agg's
// session while the items waited for a lock): the feed is put back where it
// was, unfetched and unclaimed, so that its items come at the next pass.
TEST_F(ClaimTest, StoreFailedAfterTheMarkingPutsTheFeedBack) {
  server_.Route("/feed", Respond({.body = RssDocument({{"one", "http://example.com/1", "", ""},
                                                       {"two", "http://example.com/2", "", ""}})}));
  AddFeed("f", server_.URL("/feed"));
  Result<PGconnPtr> lock = Connect(db_.ConnInfo());
  ASSERT_TRUE(lock) << lock.error().message;
  run(lock->get(), "BEGIN; LOCK TABLE posts IN ACCESS EXCLUSIVE MODE");
  const std::string waiting =
      "SELECT count(*)::text FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock'";

  PtyDrumo agg({"agg", "1h"}, home_.Path());
  ASSERT_TRUE(AwaitFirstValue(admin_.get(), waiting, "1", kPatience)) << "the store never waited";
  EXPECT_EQ(run(admin_.get(), kClaimed), (SqlRows{{"false false"}})) << "the marking did not commit";
  run(admin_.get(), "SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity WHERE "
                    "datname = current_database() AND wait_event_type = 'Lock'");
  const std::string cut = "Fetching feed 'f'\r\n  Skipping saving post 'one'\r\n  Skipping saving post 'two'\r\n";
  EXPECT_TRUE(agg.WaitForOutput(cut, 1, kPatience)) << agg.Output();
  run(lock->get(), "COMMIT");
  EXPECT_TRUE(AwaitFirstValue(admin_.get(), kClaimed, "false true", kPatience)) << "the feed was not put back";
  agg.Type("q");
  EXPECT_EQ(agg.WaitExit(kPatience), 0) << agg.Output();
  EXPECT_EQ(agg.Output(), cut + kStopping);
  EXPECT_EQ(run(admin_.get(), "SELECT count(*)::text FROM posts"), (SqlRows{{"0"}}));
}

// A pass stalls past its lease (aged here in the database) and another agg
// takes the feed: one of this version, with a token of its own, or an older
// one, whose 15-minute claim leaves the token as it was. Stopped then, the
// pass gives nothing back: the other agg's claim and the feed stay as they
// are, where the give-back used to end that claim and let a third agg in.
TEST_F(ClaimTest, ExpiredClaimsGiveBackLeavesAnothersClaim) {
  server_.Route("/stall", NeverAnswer());
  AddFeed("stall", server_.URL("/stall"));
  const struct {
    const char* name;
    const char* taken;
  } cases[] = {
      {"another agg's claim", "UPDATE feeds SET fetch_claim_id = gen_random_uuid(), "
                              "fetch_claimed_until = now() + interval '1 minute'"},
      {"an older agg's claim", "UPDATE feeds SET fetch_claimed_until = now() + interval '15 minutes'"},
  };
  const std::string state =
      "SELECT fetch_claim_id || ' ' || fetch_claimed_until || ' ' || coalesce(last_fetched_at::text, 'never') FROM feeds";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run(admin_.get(), "UPDATE feeds SET fetch_claimed_until = NULL, fetch_claim_id = NULL");
    PtyDrumo agg({"agg", "1h"}, home_.Path());
    ASSERT_TRUE(agg.WaitForOutput("Fetching feed 'stall'\r\n", 1, kPatience)) << agg.Output();
    run(admin_.get(), "UPDATE feeds SET fetch_claimed_until = now() - interval '1 second'");
    run(admin_.get(), c.taken);
    SqlRows before = run(admin_.get(), state);

    agg.Signal(SIGTERM);
    EXPECT_EQ(agg.WaitExit(kPatience), 0) << agg.Output();
    EXPECT_EQ(agg.Output(), "Fetching feed 'stall'\r\nFailed to fetch feed 'stall'\r\n" + kStopping);
    EXPECT_EQ(run(admin_.get(), state), before);
  }
}

// A killed agg cannot give its claim back: another agg fetches the feed once
// the lease (60 s from the pick) has run out, and not before.
TEST_F(ClaimTest, KilledAggsFeedIsFetchedAgainWithinTheLease) {
  server_.Route("/stall", NeverAnswer());
  AddFeed("stall", server_.URL("/stall"));
  PtyDrumo first({"agg", "1h"}, home_.Path());
  ASSERT_TRUE(first.WaitForOutput("Fetching feed 'stall'\r\n", 1, kPatience)) << first.Output();
  first.Signal(SIGKILL);
  auto killed = Clock::now();
  EXPECT_EQ(first.WaitExit(kPatience), -1);

  PtyDrumo second({"agg", "1s"}, home_.Path());
  ASSERT_TRUE(second.WaitForOutput("Fetching feed 'stall'\r\n", 1, 90s)) << second.Output();
  auto took = Clock::now() - killed;
  std::cout << "kill to the next fetch: " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms\n";
  EXPECT_GT(took, 50s) << "the lease did not hold";
  EXPECT_LT(took, 65s);
  EXPECT_TRUE(second.Output().starts_with("Failed to lookup next feed to fetch\r\n")) << second.Output();
  second.Type("q");
  EXPECT_EQ(second.WaitExit(kPatience), 0) << second.Output();
}

// The claim commits, and its row is in agg's socket, when the stop comes:
// agg, stopped (SIGSTOP) while its claim waits for a lock on the table, wakes
// with the row there and SIGTERM pending, and takes the stop first, so its
// cancel request reaches a server that has already committed. The pass
// takes the feed it claimed, its fetch fails at once, and the claim is given
// back rather than reported as a failed lookup and left to run out.
TEST_F(ClaimTest, ClaimThatCommittedBeforeTheStopWasReadIsGivenBack) {
  server_.Route("/stall", NeverAnswer());
  AddFeed("f", server_.URL("/stall"));
  Result<PGconnPtr> lock = Connect(db_.ConnInfo());
  ASSERT_TRUE(lock) << lock.error().message;
  run(lock->get(), "BEGIN; LOCK TABLE feeds IN ACCESS EXCLUSIVE MODE");

  PtyDrumo agg({"agg", "1h"}, home_.Path());
  ASSERT_TRUE(AwaitFirstValue(admin_.get(), Waiting("GetNextFeedToFetch"), "1", kPatience))
      << "the claim never waited";
  agg.Signal(SIGSTOP);
  run(lock->get(), "COMMIT");
  ASSERT_TRUE(AwaitFirstValue(admin_.get(), kClaimed, "true true", kPatience)) << "the claim never committed";
  agg.Signal(SIGTERM);
  agg.Signal(SIGCONT);
  EXPECT_EQ(agg.WaitExit(kPatience), 0) << agg.Output();
  EXPECT_EQ(agg.Output(), "Fetching feed 'f'\r\nFailed to fetch feed 'f'\r\n" + kStopping);
  EXPECT_EQ(run(admin_.get(), kClaimed), (SqlRows{{"false true"}}));
  EXPECT_TRUE(server_.Requests().empty());
}

// A restart of the server while the marking waits: the marking fails with
// the session, the posts with it, and the claim is given back once the
// server is up again, with agg going on all along.
TEST(ClaimRestartTest, RestartWhileStoringGivesTheClaimBackOnceTheServerIsUp) {
  PrivateCluster cluster("claim_restart");
  ASSERT_FALSE(cluster.ConnInfo().empty());
  TempHome home;
  HttpServer server;
  auto answer = std::make_shared<std::atomic<bool>>(false);
  server.Route("/feed", [answer](const HttpRequest& req, ResponseWriter& w) {
    while (!*answer) {
      if (!w.Sleep(20ms)) return;
    }
    Respond({.body = RssDocument({{"one", "http://example.com/1", "", ""}})})(req, w);
  });
  ASSERT_NO_FATAL_FAILURE(RegisterWithFeed(home, cluster.ConnInfo(), server.URL("/feed")));
  Result<PGconnPtr> lock = Connect(cluster.ConnInfo());
  Result<PGconnPtr> watch = Connect(cluster.ConnInfo());
  ASSERT_TRUE(lock && watch);

  PtyDrumo agg({"agg", "1h"}, home.Path());
  ASSERT_TRUE(agg.WaitForOutput("Fetching feed 'f'\r\n", 1, kPatience)) << agg.Output();
  run(lock->get(), "BEGIN; SELECT 1 FROM feeds FOR UPDATE");
  *answer = true;
  ASSERT_TRUE(AwaitFirstValue(watch->get(), Waiting("MarkFeedAsFetched"), "1", kPatience))
      << "the marking never waited";
  cluster.Stop("fast");
  std::this_thread::sleep_for(1500ms);  // the release finds no server for a while
  cluster.Start();

  const std::string cut = "Fetching feed 'f'\r\n  Skipping saving post 'one'\r\nFailed to mark feed as fetched.\r\n";
  EXPECT_TRUE(agg.WaitForOutput(cut, 1, kPatience)) << agg.Output();
  Result<PGconnPtr> check = Connect(cluster.ConnInfo());
  ASSERT_TRUE(check) << check.error().message;
  EXPECT_TRUE(AwaitFirstValue(check->get(), kClaimed, "false true", kPatience)) << "the claim was not given back";
  agg.Type("q");
  EXPECT_EQ(agg.WaitExit(kPatience), 0) << agg.Output();
  EXPECT_EQ(agg.Output(), cut + kStopping);
}

// A fault of the server while an agg runs passes back to back: whatever the
// fault cut short (a claim committed whose answer was lost, a give-back that
// found no server), the agg works again once the server does, and no claim
// is left once the lease has run out after the server came back.
class ClaimFaultTest : public ::testing::TestWithParam<const char*> {};

TEST_P(ClaimFaultTest, NoClaimOutlivesTheLease) {
  const std::string fault = GetParam();
  PrivateCluster cluster("claim_fault_" + fault);
  ASSERT_FALSE(cluster.ConnInfo().empty());
  TempHome home;
  HttpServer server;
  home.WriteConfig(cluster.ConnInfo(), "");
  ASSERT_EQ(RunDrumo({"register", "alice"}, {.home = home.Path()}).status, 0);
  for (int i = 0; i < 5; ++i) {
    std::string name = "f" + std::to_string(i);
    server.Route("/" + name, Respond({.body = RssDocument({{name, "http://example.com/" + name, "", ""}})}));
    ASSERT_EQ(RunDrumo({"addfeed", name, server.URL("/" + name)}, {.home = home.Path()}).status, 0);
  }
  const std::map<std::string, std::function<void()>> faults = {
      {"restart", [&] { cluster.Stop("immediate"); cluster.Start(); }},
      {"crash", [&] { cluster.Stop("immediate"); std::this_thread::sleep_for(3s); cluster.Start(); }},
      {"freeze", [&] { ASSERT_TRUE(cluster.Freeze()); std::this_thread::sleep_for(10s); cluster.Thaw(); }},
  };

  PtyDrumo agg({"agg", "100ms"}, home.Path());
  ASSERT_TRUE(agg.WaitForOutput("Fetching feed '", 5, kPatience)) << agg.Output();
  faults.at(fault)();
  auto recovered = Clock::now();
  int fetched = CountOf(agg.Output(), "Fetching feed '");
  EXPECT_TRUE(agg.WaitForOutput("Fetching feed '", fetched + 5, 90s)) << agg.Output();
  agg.Type("q");
  EXPECT_EQ(agg.WaitExit(kPatience), 0) << agg.Output();

  std::this_thread::sleep_until(recovered + 62s);
  Result<PGconnPtr> check = Connect(cluster.ConnInfo());
  ASSERT_TRUE(check) << check.error().message;
  EXPECT_EQ(run(check->get(), "SELECT count(*)::text FROM feeds WHERE fetch_claimed_until > now()"), (SqlRows{{"0"}}));
}

INSTANTIATE_TEST_SUITE_P(Faults, ClaimFaultTest, ::testing::Values("restart", "crash", "freeze"),
                         [](const ::testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// A server whose synchronous standby is away holds every commit that waits
// for it. The claim and the marking do not wait (not even for the disk), so
// agg still takes the feed and records its fetch: a document without items
// goes through a whole pass.
TEST(ClaimCommitTest, ClaimAndMarkingDoNotWaitForAStandby) {
  PrivateCluster cluster("claim_commit");
  ASSERT_FALSE(cluster.ConnInfo().empty());
  TempHome home;
  HttpServer server;
  server.Route("/empty", Respond({.body = RssDocument({})}));
  ASSERT_NO_FATAL_FAILURE(RegisterWithFeed(home, cluster.ConnInfo(), server.URL("/empty")));
  Result<PGconnPtr> admin = Connect(cluster.ConnInfo());
  ASSERT_TRUE(admin) << admin.error().message;
  // The test cluster does not wait for commits to reach its disk, let alone
  // a standby, unless told to.
  run(admin->get(), "ALTER SYSTEM SET synchronous_standby_names = 'nobody'");
  run(admin->get(), "ALTER SYSTEM SET synchronous_commit = on");
  run(admin->get(), "SELECT pg_reload_conf()");
  ASSERT_TRUE(AwaitFirstValue(admin->get(), "SHOW synchronous_standby_names", "nobody", kPatience));

  PtyDrumo agg({"agg", "1h"}, home.Path());
  EXPECT_TRUE(AwaitFirstValue(admin->get(), kClaimed, "false false", kPatience)) << "the fetch was not recorded";
  agg.Type("q");
  EXPECT_EQ(agg.WaitExit(kPatience), 0) << agg.Output();
  EXPECT_EQ(agg.Output(), "Fetching feed 'f'\r\n" + kStopping);
  EXPECT_EQ(server.Requests().size(), 1u);

  run(admin->get(), "ALTER SYSTEM RESET ALL");
  run(admin->get(), "SELECT pg_reload_conf()");
}

}  // namespace
}  // namespace drumo::testing
