#include <gtest/gtest.h>

#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "internal/common/context.h"
#include "internal/database/conn.h"
#include "internal/database/db.h"
#include "tests/support/test_database.h"
#include "tests/support/thread_failure.h"

namespace drumo::database {
namespace {

using namespace std::chrono_literals;
using testing::TestDatabase;

// Cancels ctx once the server runs sql for us, with thread creation failing
// from then on; the thread that does it is made beforehand.
std::thread cancelWhenRunning(TestDatabase& db, Context& ctx, const std::string& sql) {
  return std::thread([&db, &ctx, sql] {
    for (int i = 0; i < 500; ++i) {
      Result<testing::SqlRows> rows = db.Query("SELECT pid FROM pg_stat_activity WHERE query = '" + sql + "'");
      if (rows && !rows->empty()) break;
      std::this_thread::sleep_for(10ms);
    }
    testing::FailThreadCreation(true);
    ctx.Cancel();
  });
}

// A cancel request that cannot get a thread is not sent: the statement runs
// to its end and reports its true outcome, also when a batch's destructor
// waits for it, and nothing leaves a destructor.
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
      // The batch is destroyed with the sleep in flight.
    }
    canceller.join();
    testing::FailThreadCreation(false);
    EXPECT_EQ(got, std::vector<std::string>{"ok"});

    Result<ExecResult> after = handle->ExecContext(*Context::Background(), "SELECT 1", {});
    EXPECT_TRUE(after) << after.error().message;
  }
}

// A statement that no cancel request reaches is given up kCancelLimit after
// the first request, not later: it fails with "context canceled" and the
// handle goes on with a new connection. Behind both poolers.
TEST(CancelTest, GivesUpAtTheLimitFromTheFirstRequest) {
  const std::string sleep = "SELECT pg_sleep(60)::text";
  for (TestDatabase::Route route : {TestDatabase::Route::kTransactionPool, TestDatabase::Route::kSessionPool,
                                    TestDatabase::Route::kTransactionPool124, TestDatabase::Route::kSessionPool124}) {
    SCOPED_TRACE(TestDatabase::RouteName(route));
    TestDatabase db;
    std::shared_ptr<DBTX> handle = *Open("postgres", db.ConnInfoVia(route));
    auto ctx = Context::Background();
    std::thread canceller = cancelWhenRunning(db, *ctx, sleep);
    auto start = std::chrono::steady_clock::now();
    Result<ExecResult> ran = handle->ExecContext(*ctx, sleep, {});
    auto elapsed = std::chrono::steady_clock::now() - start;
    canceller.join();
    testing::FailThreadCreation(false);
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().message, kContextCanceled);
    EXPECT_GE(elapsed, Conn::kCancelLimit);
    EXPECT_LT(elapsed, 2 * Conn::kCancelLimit);

    Result<ExecResult> after = handle->ExecContext(*Context::Background(), "SELECT 1", {});
    EXPECT_TRUE(after) << after.error().message;
    (void)db.Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query = '" + sleep + "'");
  }
}

}  // namespace
}  // namespace drumo::database
