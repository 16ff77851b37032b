// What an exception that unwinds past a batch or a cursor with a statement in
// flight leaves: no callback runs (its captures, declared after the batch,
// are gone by the time the batch is destroyed), nothing waits for the
// statement, nothing leaves a destructor, and the handle goes on. The
// sanitizer build reports any write to a local whose scope has ended.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "internal/common/context.h"
#include "internal/database/db.h"
#include "tests/support/test_database.h"

namespace drumo::database {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::TestDatabase;

struct Unwound {};

// A statement that keeps the server busy well past the test.
constexpr const char* kSleep = "SELECT pg_sleep(30)::text";

// A read-only transaction's batch runs each statement as it is queued, so
// its callbacks run while their captures are in scope; only the pool's batch
// has statements in flight past Queue.
TEST(UnwindTest, NoCallbackRunsAndNothingWaits) {
  TestDatabase db;
  auto ctx = Context::Background();
  std::shared_ptr<DBTX> handle = db.DB();
  bool ran = false;
  const auto start = Clock::now();
  try {
    std::unique_ptr<Batch> batch = handle->NewBatch(*ctx);
    std::string line = "queued";
    batch->Queue(kSleep, {}, [&ran, &line](Result<std::unique_ptr<Rows>>) {
      ran = true;
      line = "the outcome of a statement no one waits for any more";
    });
    throw Unwound{};
  } catch (const Unwound&) {
  }
  EXPECT_FALSE(ran);

  // Rows without end: the server is still sending when the cursor goes.
  try {
    Result<std::unique_ptr<Rows>> rows = handle->QueryContext(*ctx, "SELECT generate_series(1, 1000000000)::text", {});
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_TRUE((*rows)->Next());
    throw Unwound{};
  } catch (const Unwound&) {
  }
  EXPECT_LT(Clock::now() - start, 5s);

  Result<ExecResult> after = handle->ExecContext(*ctx, "SELECT 1", {});
  EXPECT_TRUE(after) << after.error().message;
  // The closed sessions' statements are ended here rather than run on.
  (void)db.Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = current_database() "
                "AND pid <> pg_backend_pid()");
}

}  // namespace
}  // namespace drumo::database
