// A database of its own for one test, copied from the test cluster's template
// drumo_template (the schema applied, no rows) and dropped again afterwards,
// so tests running in parallel never see each other's rows.
//
//   TestDatabase db;
//   auto user = db.Queries().CreateUser(*ctx, params);
//   auto rows = db.Query("SELECT count(*) FROM users");
//
// Needs the cluster of tests/pg_fixture.sh (TestClusterDir()/conninfo). A
// failure to set up is reported as a test failure; the handle then points at
// no database and every operation fails.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/common/result.h"
#include "internal/database/db.h"

namespace drumo::testing {

/// Rows of a raw query, each column as text; nullopt is SQL NULL.
using SqlRows = std::vector<std::vector<std::optional<std::string>>>;

struct PGconnDeleter {
  void operator()(PGconn* c) const { PQfinish(c); }
};
using PGconnPtr = std::unique_ptr<PGconn, PGconnDeleter>;

/// The record directory of the test cluster tests/pg_fixture.sh started:
/// $DRUMO_TEST_PG_DIR where set (ctest sets it for the tests that run on
/// another server version, pg17.*), else the build's own (<build>/testpg).
std::string TestClusterDir();

/// A connection with conninfo; libpq's error, without its trailing line
/// break, when it fails.
Result<PGconnPtr> Connect(const std::string& conninfo);

/// Runs sql (one or more statements) on conn and returns the rows of the last
/// one; errors as libpq reports them.
Result<SqlRows> RunSql(PGconn* conn, std::string_view sql);

class TestDatabase {
 public:
  TestDatabase();
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  /// The database's name ("t_..."), as the server's log names it.
  const std::string& Name() const { return name_; }
  /// libpq keywords reaching this database ("host=... port=... user=... dbname=t_...").
  const std::string& ConnInfo() const { return connInfo_; }
  /// The handle opened with database::Open("postgres", ConnInfo()).
  const std::shared_ptr<database::DBTX>& DB() const { return db_; }
  database::Queries& Queries() const { return *queries_; }

  /// Runs sql (one or more statements) on a connection of its own and returns
  /// the rows of the last one; errors as libpq reports them.
  Result<SqlRows> Query(std::string_view sql);
  Status Exec(std::string_view sql);

  /// The test cluster's connection keywords without a database name.
  static Result<std::string> ClusterConnInfo();

  /// The ways to this database that users deploy: the server's Unix socket,
  /// its loopback TCP port (no TLS), and a PgBouncer pooling by transaction
  /// or by session (2 server connections per database), both Debian 12's
  /// (1.18) and 1.24, which names protocol-level prepared statements itself.
  enum class Route {
    kSocket,
    kTcp,
    kTransactionPool,
    kSessionPool,
    kTransactionPoolOfOne,
    kSessionPoolOfOne,
    kTransactionPool124,
    kSessionPool124,
    kTransactionPoolOfOne124,
    kSessionPoolOfOne124,
  };
  static constexpr Route kRoutes[] = {Route::kSocket,        Route::kTcp,
                                      Route::kTransactionPool, Route::kSessionPool,
                                      Route::kTransactionPool124, Route::kSessionPool124};
  /// PgBouncers with one server connection per database, in both modes: a
  /// client that needs two at once waits for good.
  static constexpr Route kPoolsOfOne[] = {Route::kTransactionPoolOfOne, Route::kSessionPoolOfOne,
                                          Route::kTransactionPoolOfOne124, Route::kSessionPoolOfOne124};
  static const char* RouteName(Route route);
  /// The route's name as a test parameter's name ("TransactionPool124").
  static std::string RouteParamName(Route route);
  /// Whether the route is a pooler that may hand each transaction another
  /// server session.
  static bool PoolsByTransaction(Route route);
  /// libpq keywords reaching this database by route.
  std::string ConnInfoVia(Route route) const;

 private:
  std::string name_;
  std::string connInfo_;
  std::shared_ptr<database::DBTX> db_;
  std::shared_ptr<database::Queries> queries_;
  PGconnPtr raw_;
};

}  // namespace drumo::testing
