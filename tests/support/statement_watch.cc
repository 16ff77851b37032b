/*
 * Builds and runs queries against pg_stat_activity to follow statements by the "-- name:" comment
 * they begin with. A test typically passes the text from Waiting to AwaitFirstValue, then may call
 * EndStatements; the queries leave out the watching session itself.
 */
#include "tests/support/statement_watch.h"

#include <thread>

#include <gtest/gtest.h>

#include "tests/support/test_database.h"

namespace drumo::testing {

std::string FirstValue(PGconn* conn, const std::string& sql) {
  Result<SqlRows> rows = RunSql(conn, sql);
  EXPECT_TRUE(rows) << sql << ": " << rows.error().message;
  return rows && !rows->empty() && (*rows)[0][0] ? *(*rows)[0][0] : "";
}

bool AwaitFirstValue(PGconn* conn, const std::string& sql, const std::string& want,
                     std::chrono::milliseconds patience) {
  for (auto deadline = std::chrono::steady_clock::now() + patience; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
    Result<SqlRows> rows = RunSql(conn, sql);
    // A NULL value never equals want, not even an empty one, although FirstValue turns NULL into
    // "".
    if (rows && !rows->empty() && (*rows)[0][0] == want) return true;
  }
  return false;
}

std::string Waiting(const std::string& name, const std::string& waitEvent) {
  // The space before % ends the name, so a search for GetUser does not also match GetUserByName.
  return "SELECT count(*)::text FROM pg_stat_activity WHERE datname = current_database() AND pid <> "
         "pg_backend_pid() AND query LIKE '-- name: " + name + " %' AND " +
         (waitEvent.empty() ? std::string("wait_event_type = 'Lock'") : "wait_event = '" + waitEvent + "'");
}

void EndStatements(PGconn* conn, const std::string& name) {
  FirstValue(conn, "SELECT count(pg_terminate_backend(pid, 10000)) FROM pg_stat_activity WHERE "
                   "datname = current_database() AND query LIKE '-- name: " + name +
                   " %' AND pid <> pg_backend_pid()");
}

}  // namespace drumo::testing
