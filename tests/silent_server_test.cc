// A database server that stops answering without a word, as behind a cut
// network: agg notices within a minute, the pass fails with its usual line,
// and the loop goes on once the server is back.
//
// The silence is a loopback interface taken down in a network namespace of
// the test's own (it needs root), which the cluster, the HTTP server and agg
// all live in. (A server whose processes are stopped, whose kernel still
// acknowledges what is sent and answers keepalive probes, is
// frozen_server_test.cc's case.)
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>

#include <gtest/gtest.h>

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

TEST(SilentServerTest, AggNoticesASilentServerAndGoesOn) {
  OwnNetwork net;
  if (!net.Ready()) GTEST_SKIP() << "no network namespace of the test's own (needs root)";
  PrivateCluster cluster("silent");
  ASSERT_FALSE(cluster.ConnInfo().empty());
  TempHome home;
  home.WriteConfig("host=127.0.0.1 port=" + std::to_string(cluster.Port()) + " user=postgres dbname=drumo sslmode=disable",
                   "");
  HttpServer server;
  server.Route("/feed", Respond({.body = RssDocument({})}));
  ASSERT_EQ(RunDrumo({"register", "alice"}, {.home = home.Path()}).status, 0);
  ASSERT_EQ(RunDrumo({"addfeed", "f", server.URL("/feed")}, {.home = home.Path()}).status, 0);

  // Through the socket directory, which the cut does not touch: a lock that
  // keeps agg's first statement waiting for the server's answer.
  Result<PGconnPtr> lock = Connect(cluster.ConnInfo());
  Result<PGconnPtr> admin = Connect(cluster.ConnInfo());
  ASSERT_TRUE(lock) << lock.error().message;
  ASSERT_TRUE(admin) << admin.error().message;
  FirstValue(lock->get(), "BEGIN; LOCK TABLE feeds IN ACCESS EXCLUSIVE MODE; SELECT 1");

  PtyDrumo agg({"agg", "2s"}, home.Path());
  ASSERT_TRUE(AwaitFirstValue(admin->get(), Waiting("GetNextFeedToFetch"), "1", 30s))
      << "the lookup never waited";

  ASSERT_TRUE(net.SetLoopback(false));
  auto cut = Clock::now();
  bool noticed = agg.WaitForOutput("Failed to lookup next feed to fetch\r\n", 1, 120s);
  auto took = Clock::now() - cut;
  ASSERT_TRUE(net.SetLoopback(true));
  ASSERT_TRUE(noticed) << agg.Output();
  std::cout << "silence noticed after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms\n";
  EXPECT_LT(took, 60s);

  // The server does not notice that the client went away while its
  // statement waits; ended here, it cannot claim the feed once the lock goes.
  EndStatements(admin->get(), "GetNextFeedToFetch");
  FirstValue(lock->get(), "COMMIT");
  EXPECT_TRUE(agg.WaitForOutput("Fetching feed 'f'\r\n", 1, 60s)) << agg.Output();
  agg.Type("q");
  EXPECT_EQ(agg.WaitExit(30s), 0) << agg.Output();
  EXPECT_TRUE(agg.Output().starts_with("Failed to lookup next feed to fetch\r\n")) << agg.Output();
  EXPECT_TRUE(agg.Output().ends_with("Stopping feed agg command\r\n")) << agg.Output();
}

}  // namespace
}  // namespace drumo::testing
