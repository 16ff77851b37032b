#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/common/context.h"
#include "internal/database/pq/conn.h"
#include "internal/database/pq/database_limits.h"
#include "internal/database/db.h"
#include "internal/database/pq/pool.h"
#include "tests/support/private_cluster.h"
#include "tests/support/test_database.h"
#include "tests/support/thread_failure.h"

namespace drumo::database {
namespace {

using namespace std::chrono_literals;
using testing::TestDatabase;

// Cancels ctx once the server runs sql for us, with thread creation failing
// from then on; the thread that does it is made beforehand. Only this test's
// database counts: the cases of GivesUpAtTheLimit run the same statement at
// once.
std::thread cancelWhenRunning(TestDatabase& db, Context& ctx, const std::string& sql) {
  return std::thread([&db, &ctx, sql] {
    for (int i = 0; i < 500; ++i) {
      Result<testing::SqlRows> rows = db.Query(
          "SELECT pid FROM pg_stat_activity WHERE datname = current_database() AND query = '" + sql + "'");
      if (rows && !rows->empty()) break;
      std::this_thread::sleep_for(10ms);
    }
    testing::FailThreadCreation(true);
    ctx.Cancel();
  });
}

// A cancel request that cannot get a thread is not sent: the statement runs
// to its end and reports its true outcome, also when a batch waits for it.
TEST(CancelTest, NoThreadForTheCancelRequest) {
  testing::FailThreadCreation(true);
  pthread_t none;
  ASSERT_EQ(pthread_create(&none, nullptr, [](void*) -> void* { return nullptr; }, nullptr), EAGAIN);
  testing::FailThreadCreation(false);

  const std::string sleep = "SELECT pg_sleep(1)::text";
  for (TestDatabase::Route route : TestDatabase::kRoutes) {
    SCOPED_TRACE(TestDatabase::RouteName(route));
    TestDatabase db;
    std::shared_ptr<DBTX> handle = *Open("postgres", db.ConnInfoVia(route));

    auto ctx = Context::Background();
    std::thread canceller = cancelWhenRunning(db, *ctx, sleep);
    Result<ExecResult> ran = handle->ExecContext(*ctx, sleep, {});
    canceller.join();
    testing::FailThreadCreation(false);
    EXPECT_TRUE(ran) << ran.error().message;

    ctx = Context::Background();
    canceller = cancelWhenRunning(db, *ctx, sleep);
    std::vector<std::string> got;
    {
      std::unique_ptr<Batch> batch = handle->NewBatch(*ctx);
      batch->Queue(sleep, {}, [&got](Result<std::unique_ptr<Rows>> rows) {
        got.push_back(rows ? "ok" : rows.error().message);
      });
      batch->Wait();
    }
    canceller.join();
    testing::FailThreadCreation(false);
    EXPECT_EQ(got, std::vector<std::string>{"ok"});

    Result<ExecResult> after = handle->ExecContext(*Context::Background(), "SELECT 1", {});
    EXPECT_TRUE(after) << after.error().message;
  }
}

// A statement that no cancel request reaches is given up cancelLimit after
// the first request, not later: it fails with "context canceled" and the
// handle goes on with a new connection. Behind both poolers, each route a
// test of its own so that they run at once.
class GivesUpAtTheLimit : public ::testing::TestWithParam<TestDatabase::Route> {};

TEST_P(GivesUpAtTheLimit, FromTheFirstRequest) {
  const DatabaseLimits limits = {.cancelLimit = 300ms};
  const std::string sleep = "SELECT pg_sleep(60)::text";
  TestDatabase db;
  std::shared_ptr<DBTX> handle = std::make_shared<Pool>(db.ConnInfoVia(GetParam()), limits);
  auto ctx = Context::Background();
  std::thread canceller = cancelWhenRunning(db, *ctx, sleep);
  auto start = std::chrono::steady_clock::now();
  Result<ExecResult> ran = handle->ExecContext(*ctx, sleep, {});
  auto elapsed = std::chrono::steady_clock::now() - start;
  canceller.join();
  testing::FailThreadCreation(false);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().message, kContextCanceled);
  EXPECT_TRUE(ran.error().Is(ErrorKind::kCanceled));
  EXPECT_GE(elapsed, limits.cancelLimit);
  EXPECT_LT(elapsed, limits.cancelLimit + 1s);

  Result<ExecResult> after = handle->ExecContext(*Context::Background(), "SELECT 1", {});
  EXPECT_TRUE(after) << after.error().message;
  // Only this test's own: the other routes run the same statement at once.
  (void)db.Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() AND "
                "query = '" + sleep + "'");
}

INSTANTIATE_TEST_SUITE_P(CancelTest, GivesUpAtTheLimit,
                         ::testing::Values(TestDatabase::Route::kTransactionPool, TestDatabase::Route::kSessionPool,
                                           TestDatabase::Route::kTransactionPool124,
                                           TestDatabase::Route::kSessionPool124),
                         [](const ::testing::TestParamInfo<TestDatabase::Route>& info) {
                           return TestDatabase::RouteParamName(info.param);
                         });

// A context with a deadline bounds a statement whatever the server does: with
// its backend and the postmaster stopped, neither the statement nor the
// cancel request gets an answer, and the statement fails deadlineCancelLimit
// after the deadline, not cancelLimit. With the shipped limits.
TEST(CancelTest, DeadlineBoundsAStatementOnAStoppedServer) {
  testing::PrivateCluster cluster("stopped");
  ASSERT_FALSE(cluster.ConnInfo().empty());
  std::shared_ptr<DBTX> handle = *Open("postgres", cluster.ConnInfo());
  std::string backend;
  ASSERT_TRUE(handle->QueryRowContext(*Context::Background(), "SELECT pg_backend_pid()::text", {}).Scan({&backend}));
  // The postmaster is the backend's parent: field 4 of its stat line.
  std::ifstream stat("/proc/" + backend + "/stat");
  std::string pid, name, state;
  pid_t postmaster = 0;
  stat >> pid >> name >> state >> postmaster;
  ASSERT_GT(postmaster, 1);
  const pid_t stopped[] = {std::stoi(backend), postmaster};
  struct Resume {
    const pid_t* pids;
    ~Resume() {
      for (int i = 0; i < 2; ++i) kill(pids[i], SIGCONT);
    }
  } resume{stopped};
  for (pid_t p : stopped) ASSERT_EQ(kill(p, SIGSTOP), 0);

  constexpr auto deadline = 1s;
  auto start = std::chrono::steady_clock::now();
  Result<ExecResult> r = handle->ExecContext(*Context::WithTimeout(deadline), "SELECT 1", {});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kContextCanceled);
  const DatabaseLimits shipped;
  EXPECT_GE(took, deadline + shipped.deadlineCancelLimit - 100ms);
  EXPECT_LT(took, deadline + shipped.cancelLimit - 2s);
}

}  // namespace
}  // namespace drumo::database
