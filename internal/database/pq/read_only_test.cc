#include "internal/database/pq/read_only.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/common/context.h"
#include "internal/database/db.h"
#include "tests/support/test_database.h"

namespace drumo::database {
namespace {

using testing::TestDatabase;
using Route = TestDatabase::Route;

// A cursor's rows, over several blocks, with a statement of a batch run for
// each between them: the outcomes come back in order, all on the one server
// session of the transaction, on every route, pools of one server
// connection included; the transaction writes nothing, plans without JIT,
// and leaves nothing prepared and no setting changed.
TEST(ReadOnlyTest, StatementsBetweenTheBlocksOfACursorOnOneSession) {
  std::vector<Route> routes(std::begin(TestDatabase::kRoutes), std::end(TestDatabase::kRoutes));
  routes.insert(routes.end(), std::begin(TestDatabase::kPoolsOfOne), std::end(TestDatabase::kPoolsOfOne));
  TestDatabase db;
  for (Route route : routes) {
    SCOPED_TRACE(TestDatabase::RouteName(route));
    std::shared_ptr<DBTX> handle = *Open("postgres", db.ConnInfoVia(route));
    auto ctx = Context::Background();
    std::string jitBefore, jitWithin, jitAfter;
    ASSERT_TRUE(handle->QueryRowContext(*ctx, "SELECT current_setting('jit')", {}).Scan({&jitBefore}));
    Result<std::shared_ptr<DBTX>> tx = handle->ReadOnly(*ctx);
    ASSERT_TRUE(tx) << tx.error().message;
    ASSERT_TRUE((*tx)->QueryRowContext(*ctx, "SELECT current_setting('jit')", {}).Scan({&jitWithin}));
    EXPECT_EQ(jitWithin, "off");

    const int count = 2500;
    Result<std::unique_ptr<Rows>> rows =
        (*tx)->QueryContext(*ctx, "SELECT i::text FROM generate_series(1, $1::int) i", {std::to_string(count)});
    ASSERT_TRUE(rows) << rows.error().message;
    std::unique_ptr<Batch> doubling = (*tx)->NewBatch(*ctx);
    std::vector<std::string> got, want;
    std::set<std::string> sessions;
    while ((*rows)->Next()) {
      std::string i;
      ASSERT_TRUE((*rows)->Scan({&i}));
      want.push_back(std::to_string(2 * std::stoi(i)));
      doubling->Queue("SELECT ($1::int * 2)::text, pg_backend_pid()::text", {i},
                      [&](Result<std::unique_ptr<Rows>> r) {
                        std::string doubled, pid;
                        Status s = r ? Row(std::move(*r)).Scan({&doubled, &pid}) : Status(r.error());
                        got.push_back(s ? doubled : s.error().message);
                        sessions.insert(pid);
                      });
    }
    doubling->Wait();
    EXPECT_TRUE((*rows)->Err());
    EXPECT_TRUE((*rows)->Close());
    EXPECT_EQ(got, want);
    EXPECT_EQ(sessions.size(), 1u);

    Result<ExecResult> write = (*tx)->ExecContext(*ctx, "CREATE TABLE nothing (x int)", {});
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().message, "pq: cannot execute CREATE TABLE in a read-only transaction (25006)");
    doubling.reset();
    rows->reset();
    tx->reset();

    // The connection went back to the pool clean, with no statement left
    // prepared in its session: the handle goes on.
    std::string prepared;
    Status s = handle->QueryRowContext(*ctx, "SELECT count(*)::text FROM pg_prepared_statements", {}).Scan({&prepared});
    EXPECT_TRUE(s) << s.error().message;
    EXPECT_EQ(prepared, "0");
    ASSERT_TRUE(handle->QueryRowContext(*ctx, "SELECT current_setting('jit')", {}).Scan({&jitAfter}));
    EXPECT_EQ(jitAfter, jitBefore);
  }
}

}  // namespace
}  // namespace drumo::database
