// A server that stops answering is told from one that is busy: a statement or
// a connection waiting on a frozen server fails once a probe gets no answer,
// one waiting on a live server waits on, also over TLS on a slow link. The
// bounds are short here; agg's end-to-end test keeps the shipped ones.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context.h"
#include "internal/database/pq/conn.h"
#include "internal/database/pq/database_limits.h"
#include "internal/database/db.h"
#include "internal/database/pq/pool.h"
#include "tests/support/delay_relay.h"
#include "tests/support/private_cluster.h"
#include "tests/support/test_database.h"

namespace drumo::database {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Timed {
  std::string outcome;  // "ok" or the error
  Clock::duration took;
};

Timed timedExec(DBTX& handle, const std::string& sql) {
  auto start = Clock::now();
  Result<ExecResult> r = handle.ExecContext(*Context::Background(), sql, {});
  return {r ? "ok" : r.error().message, Clock::now() - start};
}

// Every process of the server stopped: a statement on a pooled connection,
// over TCP, through the socket directory and over TLS on a link with a
// delay, and the start of a new connection all fail with the silence error
// once the probe's bound has passed, not sooner and not much later. The same
// handles work again once the server goes on. A frozen server answers no
// probe however long it is given, and the live one is probed only if a
// statement before the freeze or after it stalls, so both bounds are shorter
// here than where a live server is probed on purpose.
TEST(SilenceTest, AFrozenServerIsGivenUp) {
  const DatabaseLimits limits = {.silenceProbe = 500ms, .probeBound = 500ms};
  testing::PrivateCluster cluster("frozen-unit");
  ASSERT_FALSE(cluster.ConnInfo().empty());
  ASSERT_TRUE(cluster.EnableTls());
  const std::string port = std::to_string(cluster.Port());
  // The probe's bound follows the connection's set-up there: several round
  // trips of 100 ms, past half of probeBound, doubled. silenceProbe is
  // several round trips, so no step of the set-up is probed.
  testing::DelayRelay link(static_cast<uint16_t>(cluster.Port()), 50ms);
  ASSERT_NE(link.Port(), 0);
  const std::string tcp = "host=127.0.0.1 port=" + port + " user=postgres dbname=drumo sslmode=disable";
  // A list of two hosts and two ports, the second the shared test cluster,
  // which goes on answering: the probe asks the host in use, at its port.
  Result<std::string> shared = testing::TestDatabase::ClusterConnInfo();
  ASSERT_TRUE(shared) << shared.error().message;
  std::string sharedHost, sharedPort;
  PQconninfoOption* options = PQconninfoParse(shared->c_str(), nullptr);
  ASSERT_NE(options, nullptr);
  for (PQconninfoOption* o = options; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    if (std::string_view(o->keyword) == "host") sharedHost = o->val;
    if (std::string_view(o->keyword) == "port") sharedPort = o->val;
  }
  PQconninfoFree(options);
  const std::string list = "host=127.0.0.1," + sharedHost + " port=" + port + "," + sharedPort +
                           " user=postgres dbname=drumo sslmode=disable";
  const std::string slowTls = "host=127.0.0.1 port=" + std::to_string(link.Port()) +
                              " user=postgres dbname=drumo sslmode=require";
  struct Case {
    const char* name;
    std::string conninfo;
    bool pooled;  // a connection is open before the freeze
    Clock::duration bound;  // the probe's
  } cases[] = {
      {"pooled over TCP", tcp, true, limits.probeBound},
      {"pooled through the socket", cluster.ConnInfo(), true, limits.probeBound},
      {"pooled, the first of two hosts", list, true, limits.probeBound},
      {"connecting over TCP", tcp, false, limits.probeBound},
      {"pooled over TLS, 50 ms each way", slowTls, true, 2 * limits.probeBound},
  };
  std::vector<std::shared_ptr<DBTX>> handles;
  for (const Case& c : cases) {
    std::shared_ptr<DBTX> handle = std::make_shared<Pool>(c.conninfo, limits);
    if (c.pooled) {
      Timed warm = timedExec(*handle, "SELECT 1");
      ASSERT_EQ(warm.outcome, "ok") << c.name;
    }
    handles.push_back(handle);
  }

  ASSERT_TRUE(cluster.Freeze());
  std::vector<std::future<Timed>> runs;
  for (auto& handle : handles) runs.push_back(std::async(std::launch::async, timedExec, std::ref(*handle), "SELECT 1"));
  for (size_t i = 0; i < runs.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    Timed t = runs[i].get();
    EXPECT_EQ(t.outcome, kServerSilent);
    EXPECT_GE(t.took, limits.silenceProbe + limits.probeBound - 100ms);
    EXPECT_LT(t.took, limits.silenceProbe + c.bound + 3s);
  }
  cluster.Thaw();
  for (size_t i = 0; i < handles.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(timedExec(*handles[i], "SELECT 1").outcome, "ok");
  }
}

// A statement that keeps a live server busy past the start of several
// probes is waited for to its end: directly, and behind PgBouncer. A live
// server answers a probe within milliseconds, but on a loaded machine that
// may take a good part of a second: probeBound stays 1 s, and only the
// probes come sooner.
TEST(SilenceTest, ABusyServerIsWaitedFor) {
  const DatabaseLimits limits = {.silenceProbe = 250ms, .probeBound = 1s};
  testing::TestDatabase db;
  const auto sleep = 2 * (limits.silenceProbe + limits.probeBound);
  const std::string sql = "SELECT pg_sleep(" + std::to_string(std::chrono::duration<double>(sleep).count()) + ")";
  const testing::TestDatabase::Route routes[] = {testing::TestDatabase::Route::kSocket,
                                                 testing::TestDatabase::Route::kTcp,
                                                 testing::TestDatabase::Route::kTransactionPool124};
  std::vector<std::shared_ptr<DBTX>> handles;
  std::vector<std::future<Timed>> runs;
  for (auto route : routes) {
    handles.push_back(std::make_shared<Pool>(db.ConnInfoVia(route), limits));
    runs.push_back(std::async(std::launch::async, timedExec, std::ref(*handles.back()), sql));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(testing::TestDatabase::RouteName(routes[i]));
    Timed t = runs[i].get();
    EXPECT_EQ(t.outcome, "ok");
    EXPECT_GE(t.took, sleep);
  }
}

// Over TLS on a slow link a probe takes as long as the connection's own
// set-up, four round trips: a statement that keeps the server busy until the
// probe has been answered is waited for to its end, at 50 and 100 ms each way.
// Either set-up is at least twice probeBound, so a probe held to probeBound
// alone would find the live server silent (probeBound itself bounds no probe
// here, however loaded the machine). The probe starts after a silence
// of several round trips, as the shipped one does, so that no step of the
// set-up is probed.
TEST(SilenceTest, ALiveServerOnASlowTlsLinkIsWaitedFor) {
  testing::PrivateCluster cluster("slow-tls");
  ASSERT_FALSE(cluster.ConnInfo().empty());
  ASSERT_TRUE(cluster.EnableTls());
  const DatabaseLimits limits = {.silenceProbe = 1s, .probeBound = 200ms};
  const std::chrono::milliseconds delays[] = {50ms, 100ms};
  // Past the slower link's probe: silenceProbe, then its set-up of 800 ms.
  const std::chrono::milliseconds sleep = 2500ms;
  const std::string sql = "SELECT pg_sleep(" + std::to_string(std::chrono::duration<double>(sleep).count()) + ")";
  std::vector<std::unique_ptr<testing::DelayRelay>> links;
  std::vector<std::shared_ptr<DBTX>> handles;
  std::vector<std::future<Timed>> runs;
  for (auto delay : delays) {
    links.push_back(std::make_unique<testing::DelayRelay>(static_cast<uint16_t>(cluster.Port()), delay));
    ASSERT_NE(links.back()->Port(), 0);
    handles.push_back(std::make_shared<Pool>("host=127.0.0.1 port=" + std::to_string(links.back()->Port()) +
                                                 " user=postgres dbname=drumo sslmode=require",
                                             limits));
    runs.push_back(std::async(std::launch::async, timedExec, std::ref(*handles.back()), sql));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(std::to_string(delays[i].count()) + " ms each way");
    Timed t = runs[i].get();
    EXPECT_EQ(t.outcome, "ok");
    EXPECT_GE(t.took, sleep + 2 * delays[i]);
  }
}

}  // namespace
}  // namespace drumo::database
