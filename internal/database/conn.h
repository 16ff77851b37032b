// One server connection, driven through libpq's non-blocking interface so
// that every wait (connecting, sending, waiting for the result) also watches
// the context's descriptor and a cancellation cuts it short.
//
// A Conn is used by one task at a time; the pool hands it out.
#pragma once

#include <libpq-fe.h>

#include <memory>
#include <string>
#include <string_view>

#include "internal/common/context.h"
#include "internal/common/result.h"
#include "internal/database/dbtx.h"

namespace drumo::database {

struct PGresultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PGresultPtr = std::unique_ptr<PGresult, PGresultDeleter>;

class Conn {
 public:
  /// Connects with the user's connection string (keyword or URL form), adding
  /// the keywords drumo needs. A malformed string fails here with libpq's
  /// parse error.
  static Result<std::unique_ptr<Conn>> Connect(const Context& ctx, const std::string& conninfo);

  /// Runs one statement with text parameters and text results and returns its
  /// successful result, or the server's error as "pq: <message> (<SQLSTATE>)",
  /// or libpq's error text. A cancellation asks the server to cancel the
  /// statement and leaves the connection unusable.
  Result<PGresultPtr> Run(const Context& ctx, const std::string& query, const Params& args);

  /// Has the server parse and check query as the unnamed prepared statement.
  Status Prepare(const Context& ctx, const std::string& query);

  /// True when the connection is healthy and idle, so it can go back to the pool.
  bool Reusable();

  /// The server's TimeZone setting for this session.
  std::string TimeZone() const;

 private:
  struct PGconnDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
  };
  explicit Conn(PGconn* conn) : conn_(conn) {}

  // Sends what libpq buffered and collects the statement's result.
  Result<PGresultPtr> finish(const Context& ctx);
  // Blocks until the socket is ready for events or ctx is cancelled.
  Status wait(const Context& ctx, short events);
  // Asks the server to cancel the running statement; gives up after 10 s.
  void cancel();
  Error clientError() const;

  std::unique_ptr<PGconn, PGconnDeleter> conn_;
  bool broken_ = false;
};

}  // namespace drumo::database
