#include "internal/database/read_only.h"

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

// A cursor's rows with a lookup queued for each between its blocks: the
// lookups' outcomes come back in order, all on the one server session of the
// transaction, on every route, pools of one server connection included; the
// transaction writes nothing and leaves nothing prepared.
TEST(ReadOnlyTest, LookupsBetweenTheBlocksOfACursorOnOneSession) {
  std::vector<Route> routes(std::begin(TestDatabase::kRoutes), std::end(TestDatabase::kRoutes));
  routes.insert(routes.end(), std::begin(TestDatabase::kPoolsOfOne), std::end(TestDatabase::kPoolsOfOne));
  TestDatabase db;
  for (Route route : routes) {
    SCOPED_TRACE(TestDatabase::RouteName(route));
    std::shared_ptr<DBTX> handle = *Open("postgres", db.ConnInfoVia(route));
    auto ctx = Context::Background();
    Result<std::shared_ptr<DBTX>> tx = handle->ReadOnly(*ctx);
    ASSERT_TRUE(tx) << tx.error().message;

    const int count = 2500;
    Result<std::unique_ptr<Rows>> rows =
        (*tx)->QueryContext(*ctx, "SELECT i::text FROM generate_series(1, $1::int) i", {std::to_string(count)});
    ASSERT_TRUE(rows) << rows.error().message;
    std::unique_ptr<Batch> lookups = (*tx)->NewBatch(*ctx);
    std::vector<std::string> got, want;
    std::set<std::string> sessions;
    while ((*rows)->Next()) {
      std::string i;
      ASSERT_TRUE((*rows)->Scan({&i}));
      want.push_back(std::to_string(2 * std::stoi(i)));
      lookups->Queue("SELECT ($1::int * 2)::text, pg_backend_pid()::text", {i},
                     [&](Result<std::unique_ptr<Rows>> r) {
                       std::string doubled, pid;
                       Status s = r ? Row(std::move(*r)).Scan({&doubled, &pid}) : Status(r.error());
                       got.push_back(s ? doubled : s.error().message);
                       sessions.insert(pid);
                     });
    }
    lookups->Wait();
    EXPECT_TRUE((*rows)->Err());
    EXPECT_TRUE((*rows)->Close());
    EXPECT_EQ(got, want);
    EXPECT_EQ(sessions.size(), 1u);

    Result<ExecResult> write = (*tx)->ExecContext(*ctx, "CREATE TABLE nothing (x int)", {});
    ASSERT_FALSE(write);
    EXPECT_EQ(write.error().message, "pq: cannot execute CREATE TABLE in a read-only transaction (25006)");
    lookups.reset();
    rows->reset();
    tx->reset();

    // The connection went back to the pool clean, with no statement left
    // prepared in its session: the handle goes on.
    std::string prepared;
    Status s = handle->QueryRowContext(*ctx, "SELECT count(*)::text FROM pg_prepared_statements", {}).Scan({&prepared});
    EXPECT_TRUE(s) << s.error().message;
    EXPECT_EQ(prepared, "0");
  }
}

// Which rows are the last that have arrived (not Buffered): of a read-only
// transaction's cursor, the last of each block (the first block holds 100
// rows, the next ones 1,000); of rows streamed from the handle, every one;
// of a batch's result, which arrives whole, the last.
TEST(ReadOnlyTest, WhichRowsAreTheLastThatArrived) {
  TestDatabase db;
  std::shared_ptr<DBTX> handle = *Open("postgres", db.ConnInfo());
  auto ctx = Context::Background();
  Result<std::shared_ptr<DBTX>> tx = handle->ReadOnly(*ctx);
  ASSERT_TRUE(tx) << tx.error().message;
  const std::string query = "SELECT i::text FROM generate_series(1, 1250) i";
  // The positions, from 1, of the rows after which none has arrived.
  auto unbuffered = [](Rows& rows) {
    std::vector<int> at;
    for (int i = 1; rows.Next(); ++i) {
      if (!rows.Buffered()) at.push_back(i);
    }
    EXPECT_TRUE(rows.Err());
    EXPECT_TRUE(rows.Close());
    return at;
  };
  std::vector<int> everyRow(1250);
  for (int i = 0; i < 1250; ++i) everyRow[i] = i + 1;

  Result<std::unique_ptr<Rows>> cursor = (*tx)->QueryContext(*ctx, query, {});
  ASSERT_TRUE(cursor) << cursor.error().message;
  EXPECT_EQ(unbuffered(**cursor), (std::vector<int>{100, 1100, 1250}));
  cursor->reset();
  tx->reset();

  Result<std::unique_ptr<Rows>> streamed = handle->QueryContext(*ctx, query, {});
  ASSERT_TRUE(streamed) << streamed.error().message;
  EXPECT_EQ(unbuffered(**streamed), everyRow);
  streamed->reset();

  std::vector<int> whole;
  {
    std::unique_ptr<Batch> batch = handle->NewBatch(*ctx);
    batch->Queue(query, {}, [&](Result<std::unique_ptr<Rows>> r) {
      ASSERT_TRUE(r) << r.error().message;
      whole = unbuffered(**r);
    });
    batch->Wait();
  }
  EXPECT_EQ(whole, (std::vector<int>{1250}));
}

// A batch whose texts change midway runs each statement as its own text,
// on every route; a text the server cannot parse fails its statement with
// the server's error, and the statements after it in the aborted
// transaction fail with that error too.
TEST(ReadOnlyTest, BatchOfSeveralTexts) {
  const std::string plus = "SELECT ($1::int + 1)::text", times = "SELECT ($1::int * 10)::text", broken = "SELEC $1";
  const std::string syntax = "pq: syntax error at or near \"SELEC\" (42601)";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> queued;  // text and argument
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"one text, then another, then the first", {{plus, "1"}, {plus, "2"}, {times, "3"}, {plus, "4"}},
       {"2", "3", "30", "5"}},
      {"a text that does not parse", {{plus, "1"}, {broken, "2"}, {plus, "3"}}, {"2", syntax, syntax}},
  };
  TestDatabase db;
  for (Route route : TestDatabase::kRoutes) {
    SCOPED_TRACE(TestDatabase::RouteName(route));
    std::shared_ptr<DBTX> handle = *Open("postgres", db.ConnInfoVia(route));
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      auto ctx = Context::Background();
      Result<std::shared_ptr<DBTX>> tx = handle->ReadOnly(*ctx);
      ASSERT_TRUE(tx) << tx.error().message;
      std::vector<std::string> got;
      {
        std::unique_ptr<Batch> batch = (*tx)->NewBatch(*ctx);
        for (const auto& [text, arg] : c.queued) {
          batch->Queue(text, {arg}, [&](Result<std::unique_ptr<Rows>> r) {
            std::string value;
            Status s = r ? Row(std::move(*r)).Scan({&value}) : Status(r.error());
            got.push_back(s ? value : s.error().message);
          });
        }
        batch->Wait();
      }
      EXPECT_EQ(got, c.want);
    }
    std::string prepared;
    Status s = handle->QueryRowContext(*Context::Background(), "SELECT count(*)::text FROM pg_prepared_statements", {})
                   .Scan({&prepared});
    EXPECT_TRUE(s) << s.error().message;
    EXPECT_EQ(prepared, "0");
  }
}

}  // namespace
}  // namespace drumo::database
