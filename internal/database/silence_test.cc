// A server that stops answering is told from one that is busy: a statement or
// a connection waiting on a frozen server fails once a probe gets no answer,
// one waiting on a live server waits on.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/context.h"
#include "internal/database/conn.h"
#include "internal/database/db.h"
#include "internal/database/server_probe.h"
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
// over TCP and through the socket directory, and the start of a new
// connection all fail with the silence error once the probe's bound has
// passed, not sooner and not much later. The same handles work again once
// the server goes on.
TEST(SilenceTest, AFrozenServerIsGivenUp) {
  testing::PrivateCluster cluster("frozen-unit");
  ASSERT_FALSE(cluster.ConnInfo().empty());
  const std::string port = std::to_string(cluster.Port());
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
  struct Case {
    const char* name;
    std::string conninfo;
    bool pooled;  // a connection is open before the freeze
  } cases[] = {
      {"pooled over TCP", tcp, true},
      {"pooled through the socket", cluster.ConnInfo(), true},
      {"pooled, the first of two hosts", list, true},
      {"connecting over TCP", tcp, false},
  };
  std::vector<std::shared_ptr<DBTX>> handles;
  for (const Case& c : cases) {
    Result<std::shared_ptr<DBTX>> handle = Open("postgres", c.conninfo);
    ASSERT_TRUE(handle) << handle.error().message;
    if (c.pooled) {
      Timed warm = timedExec(**handle, "SELECT 1");
      ASSERT_EQ(warm.outcome, "ok") << c.name;
    }
    handles.push_back(*handle);
  }

  ASSERT_TRUE(cluster.Freeze());
  std::vector<std::future<Timed>> runs;
  for (auto& handle : handles) runs.push_back(std::async(std::launch::async, timedExec, std::ref(*handle), "SELECT 1"));
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    Timed t = runs[i].get();
    EXPECT_EQ(t.outcome, kServerSilent);
    EXPECT_GE(t.took, Conn::kSilenceProbe + kProbeBound - 1s);
    EXPECT_LT(t.took, Conn::kSilenceProbe + kProbeBound + 10s);
  }
  cluster.Thaw();
  for (size_t i = 0; i < handles.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(timedExec(*handles[i], "SELECT 1").outcome, "ok");
  }
}

// A statement that keeps a live server busy past the probe's start is
// waited for to its end: directly, and behind PgBouncer.
TEST(SilenceTest, ABusyServerIsWaitedFor) {
  testing::TestDatabase db;
  const auto sleep = Conn::kSilenceProbe + 5s;
  const std::string sql = "SELECT pg_sleep(" + std::to_string(sleep.count()) + ")";
  const testing::TestDatabase::Route routes[] = {testing::TestDatabase::Route::kSocket,
                                                 testing::TestDatabase::Route::kTcp,
                                                 testing::TestDatabase::Route::kTransactionPool124};
  std::vector<std::shared_ptr<DBTX>> handles;
  std::vector<std::future<Timed>> runs;
  for (auto route : routes) {
    handles.push_back(*Open("postgres", db.ConnInfoVia(route)));
    runs.push_back(std::async(std::launch::async, timedExec, std::ref(*handles.back()), sql));
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    SCOPED_TRACE(testing::TestDatabase::RouteName(routes[i]));
    Timed t = runs[i].get();
    EXPECT_EQ(t.outcome, "ok");
    EXPECT_GE(t.took, sleep);
  }
}

}  // namespace
}  // namespace drumo::database
