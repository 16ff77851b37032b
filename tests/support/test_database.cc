/*
 * Gives a test a private PostgreSQL database by copying a template, and hands out several ways to
 * reach it. The constructor reads the cluster's connection keywords, picks a random name, opens
 * the handles and then creates the database through a short-lived administrative connection; the
 * destructor closes the handles and drops it the same way. Query and Exec share a separate raw
 * connection opened on first use, while ConnInfoVia finds the port for a given route in a file
 * beside the connection keywords.
 */
#include "tests/support/test_database.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "internal/common/uuid.h"

namespace drumo::testing {

namespace {

struct PGresultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PGresultPtr = std::unique_ptr<PGresult, PGresultDeleter>;

std::string trimmed(const char* text) {
  std::string s = text;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// A null result, which libpq returns when it runs out of memory, has the status PGRES_FATAL_ERROR
// and so counts as failed.
bool succeeded(const PGresult* r) {
  ExecStatusType status = PQresultStatus(r);
  return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
}

// Copies the template; a copy fails while another session uses the template,
// which passes quickly, so that is tried again for a few seconds.
Status createDatabase(PGconn* admin, const std::string& name) {
  // The name goes in unquoted, so it has to be a plain lower-case identifier; the constructor's
  // "t_" and hex digits are.
  std::string sql = "CREATE DATABASE " + name + " TEMPLATE drumo_template";
  for (int attempt = 0;; ++attempt) {
    PGresultPtr r(PQexec(admin, sql.c_str()));
    if (succeeded(r.get())) return {};
    const char* state = PQresultErrorField(r.get(), PG_DIAG_SQLSTATE);
    // SQLSTATE 55006 is object_in_use. Other errors, such as a name already taken, would not pass
    // by waiting and are returned at once.
    bool busy = state != nullptr && std::string_view(state) == "55006";
    // Attempts 0 to 50 make 51 tries with 50 pauses of 100 ms between them, so about 5 seconds of
    // waiting.
    if (!busy || attempt == 50) return Error{trimmed(PQerrorMessage(admin))};
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

std::string TestClusterDir() {
  const char* dir = std::getenv("DRUMO_TEST_PG_DIR");
  // A variable that is set but empty counts as unset.
  return dir != nullptr && *dir != '\0' ? dir : DRUMO_TEST_PG_DEFAULT_DIR;
}

Result<PGconnPtr> Connect(const std::string& conninfo) {
  PGconnPtr conn(PQconnectdb(conninfo.c_str()));
  // A failed connection still yields a PGconn holding the message, so the error text is copied
  // before conn releases it on return.
  if (PQstatus(conn.get()) != CONNECTION_OK) return Error{trimmed(PQerrorMessage(conn.get()))};
  return conn;
}

Result<SqlRows> RunSql(PGconn* conn, std::string_view sql) {
  // PQexec runs several statements as one transaction unless the text has its own BEGIN or COMMIT,
  // and stops at the first that fails.
  PGresultPtr r(PQexec(conn, std::string(sql).c_str()));
  if (!succeeded(r.get())) return Error{trimmed(PQerrorMessage(conn))};
  SqlRows rows;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    std::vector<std::optional<std::string>> row;
    for (int j = 0; j < PQnfields(r.get()); ++j) {
      // PQgetvalue gives an empty string for NULL too, so NULL has to be asked for separately.
      if (PQgetisnull(r.get(), i, j)) {
        row.emplace_back(std::nullopt);
      } else {
        row.emplace_back(std::string(PQgetvalue(r.get(), i, j), PQgetlength(r.get(), i, j)));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

Result<std::string> TestDatabase::ClusterConnInfo() {
  std::string path = TestClusterDir() + "/conninfo";
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line) || line.empty()) {
    return Error{"no test cluster: " + path + " is missing (run the tests through ctest)"};
  }
  return line;
}

namespace {

// What each route is called and where the fixture records its port.
struct RouteInfo {
  const char* name;       // for traces
  const char* paramName;  // for test parameter names
  const char* portKey;    // its word's prefix in the ports file
  bool byTransaction;
};

// In the order of TestDatabase::Route.
constexpr RouteInfo kRouteInfo[] = {
    {"socket", "Socket", "", false},
    {"tcp", "Tcp", "tcp=", false},
    {"pgbouncer transaction", "TransactionPool", "transaction=", true},
    {"pgbouncer session", "SessionPool", "session=", false},
    {"pgbouncer transaction, one server connection", "TransactionPoolOfOne", "transaction1=", true},
    {"pgbouncer session, one server connection", "SessionPoolOfOne", "session1=", false},
    {"pgbouncer 1.24 transaction", "TransactionPool124", "transaction-1.24=", true},
    {"pgbouncer 1.24 session", "SessionPool124", "session-1.24=", false},
    {"pgbouncer 1.24 transaction, one server connection", "TransactionPoolOfOne124", "transaction1-1.24=", true},
    {"pgbouncer 1.24 session, one server connection", "SessionPoolOfOne124", "session1-1.24=", false},
};
// Catches a route added without its row here, provided kSessionPoolOfOne124 stays last in the
// enum; it cannot notice rows in the wrong order, which would give a route another's port key.
static_assert(std::size(kRouteInfo) == static_cast<size_t>(TestDatabase::Route::kSessionPoolOfOne124) + 1);

const RouteInfo& info(TestDatabase::Route route) { return kRouteInfo[static_cast<size_t>(route)]; }

}  // namespace

const char* TestDatabase::RouteName(Route route) { return info(route).name; }

std::string TestDatabase::RouteParamName(Route route) { return info(route).paramName; }

bool TestDatabase::PoolsByTransaction(Route route) { return info(route).byTransaction; }

std::string TestDatabase::ConnInfoVia(Route route) const {
  if (route == Route::kSocket) return connInfo_;
  std::ifstream in(TestClusterDir() + "/ports");
  std::string port, key = info(route).portKey;
  for (std::string word; in >> word;) {
    // The key includes its '=', so "transaction=" matches "transaction=6432", giving 6432, but not
    // "transaction1=6433" or "transaction-1.24=6434". If a key occurs twice, the later word wins.
    if (word.starts_with(key)) port = word.substr(key.size());
  }
  if (port.empty()) ADD_FAILURE() << "no port recorded for " << RouteName(route);
  return "host=127.0.0.1 port=" + port + " user=postgres sslmode=disable dbname=" + name_;
}

TestDatabase::TestDatabase() {
  Result<std::string> cluster = ClusterConnInfo();
  Result<UUID> id = NewRandomUUID();
  std::string hex = id ? ToString(*id) : "";
  std::erase(hex, '-');
  // Twenty of the UUID's 32 hex digits keep names distinct between parallel tests and make a name
  // of 22 characters, well under PostgreSQL's 63-byte limit.
  name_ = "t_" + hex.substr(0, 20);
  // Without a cluster the keywords name a socket directory that does not exist. The handles are
  // set before the early returns below, so Queries() has an object to return even after a failed
  // setup.
  connInfo_ = (cluster ? *cluster : "host=/nonexistent") + " dbname=" + name_;
  db_ = *database::Open("postgres", connInfo_);
  queries_ = database::New(db_);
  if (!cluster) {
    ADD_FAILURE() << cluster.error().message;
    return;
  }
  // The new database does not exist yet, so the command is sent from a session in the postgres
  // database.
  Result<PGconnPtr> admin = Connect(*cluster + " dbname=postgres");
  if (!admin) {
    ADD_FAILURE() << "connecting to the test cluster: " << admin.error().message;
    return;
  }
  Status created = createDatabase(admin->get(), name_);
  if (!created) ADD_FAILURE() << "creating test database " << name_ << ": " << created.error().message;
}

TestDatabase::~TestDatabase() {
  // This object's own connections go first, so the drop below does not have to cut them off.
  raw_.reset();
  queries_.reset();
  db_.reset();
  Result<std::string> cluster = ClusterConnInfo();
  if (!cluster) return;
  Result<PGconnPtr> admin = Connect(*cluster + " dbname=postgres");
  if (!admin) return;
  // IF EXISTS covers a constructor that failed before creating the database; FORCE ends sessions
  // still connected, such as those a pooler keeps open.
  std::string sql = "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)";
  PGresultPtr r(PQexec(admin->get(), sql.c_str()));
  if (!succeeded(r.get())) ADD_FAILURE() << "dropping " << name_ << ": " << PQerrorMessage(admin->get());
}

Result<SqlRows> TestDatabase::Query(std::string_view sql) {
  // The connection is kept for later calls, so settings and temporary tables made by one Exec are
  // still there for the next Query. After a failed connect raw_ stays null and the next call tries
  // again.
  if (raw_ == nullptr) {
    Result<PGconnPtr> conn = Connect(connInfo_);
    if (!conn) return conn.error();
    raw_ = std::move(*conn);
  }
  return RunSql(raw_.get(), sql);
}

Status TestDatabase::Exec(std::string_view sql) {
  Result<SqlRows> rows = Query(sql);
  if (!rows) return rows.error();
  return {};
}

}  // namespace drumo::testing
