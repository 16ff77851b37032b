// Passes against a database server that stops answering mid-statement, with
// short DatabaseLimits (agg's end-to-end test in tests/frozen_server_test.cc
// keeps the shipped ones): the pass fails with its usual lines, the next
// pass, which has to connect anew, fails alike, and once the server answers
// again a pass goes on.
//
// Two kinds of silence: every process of the server stopped (SIGSTOP), whose
// kernel still acknowledges what is sent and answers keepalive probes; and a
// cut network, a loopback interface taken down in a network namespace of the
// test's own (it needs root), which the cluster, the HTTP server and the
// pass all live in.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "internal/common/context.h"
#include "internal/database/pq/database_limits.h"
#include "internal/database/db.h"
#include "internal/database/pq/pool.h"
#include "internal/rss/rss.h"
#include "tests/support/db_records.h"
#include "tests/support/http_server.h"
#include "tests/support/private_cluster.h"
#include "tests/support/rss_document.h"
#include "tests/support/statement_watch.h"
#include "tests/support/capture_stdout.h"
#include "tests/support/test_database.h"

namespace drumo::rss {
namespace {

using namespace std::chrono_literals;
using testing::PGconnPtr;

// The live server is probed while a pass waits for a lock. It answers within
// milliseconds, but on a loaded machine that may take a good part of a
// second: probeBound stays 1 s, and only the probes come sooner.
const database::DatabaseLimits kShort = {.silenceProbe = 250ms, .probeBound = 1s};
// A pass that fails on the frozen server tries to give its feed back for a
// second, not for the shipped half minute.
const LeaseOptions kShortGiveBack = {.AttemptBound = 500ms, .RetryPause = 250ms, .ReleaseRetryLimit = 1s};
const std::string kLookupFailed = "Failed to lookup next feed to fetch\r\n";

// A cluster of the test's own reached over TCP with short limits, alice's
// feed of two items, and two sessions through the socket directory: one to
// hold a lock that keeps a statement of the pass outstanding when the
// server falls silent, one to watch.
class World {
 public:
  explicit World(const std::string& name) : cluster_(name) {
    if (cluster_.ConnInfo().empty()) return;
    server_.Route("/feed", testing::Respond({.body = testing::RssDocument({{"a", "http://example.com/a", "", ""},
                                                                           {"b", "http://example.com/b", "", ""}})}));
    const std::string tcp =
        "host=127.0.0.1 port=" + std::to_string(cluster_.Port()) + " user=postgres dbname=drumo sslmode=disable";
    state_.Database = database::New(std::make_shared<database::Pool>(tcp, kShort));
    auto ctx = Context::Background();
    Result<database::User> alice = state_.Database->CreateUser(*ctx, testing::UserParams("alice"));
    if (!alice) {
      ADD_FAILURE() << alice.error().message;
      return;
    }
    Result<database::Feed> feed =
        state_.Database->CreateFeed(*ctx, testing::FeedParams(alice->ID, "f", server_.URL("/feed")));
    if (!feed) {
      ADD_FAILURE() << feed.error().message;
      return;
    }
    Result<PGconnPtr> lock = testing::Connect(cluster_.ConnInfo());
    Result<PGconnPtr> admin = testing::Connect(cluster_.ConnInfo());
    if (!lock || !admin) {
      ADD_FAILURE() << "no session through the socket directory";
      return;
    }
    lock_ = std::move(*lock);
    admin_ = std::move(*admin);
  }

  bool Ready() const { return admin_ != nullptr; }
  testing::PrivateCluster& Cluster() { return cluster_; }

  /// One pass; the lines it printed.
  std::string Pass() {
    return testing::CaptureStdout([&] { ScrapeNextFeed(*Context::Background(), state_, kShortGiveBack); });
  }

  /// Takes the lock on table and starts a pass that waits for it in its
  /// statement named name; the pass's lines come once it has ended.
  std::future<std::string> StartPassWaitingOn(const std::string& table, const std::string& name) {
    testing::FirstValue(lock_.get(), "BEGIN; LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE; SELECT 1");
    std::future<std::string> pass = std::async(std::launch::async, [this] { return Pass(); });
    EXPECT_TRUE(testing::AwaitFirstValue(admin_.get(), testing::Waiting(name), "1", 30s)) << name << " never waited";
    return pass;
  }

  /// Ends the statement the pass gave up, which the server does not notice
  /// while it waits, and then the lock.
  void Release(const std::string& name) {
    testing::EndStatements(admin_.get(), name);
    testing::FirstValue(lock_.get(), "COMMIT");
  }

 private:
  testing::PrivateCluster cluster_;
  testing::HttpServer server_;
  state::State state_;
  PGconnPtr lock_, admin_;
};

// Stopped while the pass's lookup waits.
TEST(FrozenDatabaseTest, WhileLookingUp) {
  World world("frozen-lookup");
  ASSERT_TRUE(world.Ready());
  std::future<std::string> pass = world.StartPassWaitingOn("feeds", "GetNextFeedToFetch");
  ASSERT_TRUE(world.Cluster().Freeze());
  EXPECT_EQ(pass.get(), kLookupFailed);
  EXPECT_EQ(world.Pass(), kLookupFailed);
  world.Cluster().Thaw();
  world.Release("GetNextFeedToFetch");
  EXPECT_EQ(world.Pass(), "Fetching feed 'f'\r\n  Saved post 'a'\r\n  Saved post 'b'\r\n");
}

// Stopped while the pass stores: every item's post fails with its usual
// line, and once the server goes on, a pass stores them.
TEST(FrozenDatabaseTest, WhileStoring) {
  World world("frozen-store");
  ASSERT_TRUE(world.Ready());
  std::future<std::string> pass = world.StartPassWaitingOn("posts", "GetStoredPosts");
  ASSERT_TRUE(world.Cluster().Freeze());
  EXPECT_EQ(pass.get(), "Fetching feed 'f'\r\n  Skipping saving post 'a'\r\n  Skipping saving post 'b'\r\n");
  world.Cluster().Thaw();
  world.Release("GetStoredPosts");
  EXPECT_EQ(world.Pass(), "Fetching feed 'f'\r\n  Saved post 'a'\r\n  Saved post 'b'\r\n");
}

// Moves the calling thread, and so every process and thread it starts from
// then on, into a new network namespace with loopback up; the destructor
// moves it back. Loopback is only ever taken down inside the new one.
class OwnNetwork {
 public:
  OwnNetwork() {
    original_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original_ < 0 || unshare(CLONE_NEWNET) != 0) return;
    entered_ = true;
    up_ = SetLoopback(true);
  }
  ~OwnNetwork() {
    if (entered_) {
      EXPECT_EQ(setns(original_, CLONE_NEWNET), 0);
    }
    if (original_ >= 0) close(original_);
  }
  OwnNetwork(const OwnNetwork&) = delete;
  OwnNetwork& operator=(const OwnNetwork&) = delete;

  /// Whether the namespace is there with loopback up.
  bool Ready() const { return entered_ && up_; }

  bool SetLoopback(bool up) {
    if (!entered_) return false;
    return std::system(up ? "ip link set lo up" : "ip link set lo down") == 0;
  }

 private:
  int original_ = -1;
  bool entered_ = false;
  bool up_ = false;
};

// The network cut while the pass's lookup waits.
TEST(SilentDatabaseTest, APassNoticesACutNetworkAndGoesOn) {
  OwnNetwork net;
  if (!net.Ready()) GTEST_SKIP() << "no network namespace of the test's own (needs root)";
  World world("silent");
  ASSERT_TRUE(world.Ready());
  std::future<std::string> pass = world.StartPassWaitingOn("feeds", "GetNextFeedToFetch");
  ASSERT_TRUE(net.SetLoopback(false));
  std::string lines = pass.get();
  ASSERT_TRUE(net.SetLoopback(true));
  EXPECT_EQ(lines, kLookupFailed);
  world.Release("GetNextFeedToFetch");
  EXPECT_EQ(world.Pass(), "Fetching feed 'f'\r\n  Saved post 'a'\r\n  Saved post 'b'\r\n");
}

}  // namespace
}  // namespace drumo::rss
