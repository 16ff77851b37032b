// One server connection, driven through libpq's non-blocking interface so
// that every wait (connecting, sending, waiting for results) also watches
// the context's descriptor and a cancellation cuts it short.
//
// A Conn is used by one task at a time; the pool hands it out. Destroying it
// ends the session politely (a Terminate message).
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <functional>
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
  /// the keywords drumo needs (see ConnectKeywords).
  static Result<std::unique_ptr<Conn>> Connect(const Context& ctx, const std::string& conninfo);

  /// Runs one statement, unnamed, with text parameters and text results and
  /// returns its successful result, or the server's error as
  /// "pq: <message> (<SQLSTATE>)", or libpq's error text. A cancellation
  /// asks the server to cancel the statement (see Pipeline).
  Result<PGresultPtr> Run(const Context& ctx, std::string_view query, const Params& args);

  /// Has the server parse and check query as the unnamed statement.
  Status Prepare(const Context& ctx, std::string_view query);

  /// True when the connection is healthy and idle, so it can go back to the pool.
  bool Reusable();

  /// The server's TimeZone setting for this session.
  std::string TimeZone() const;

  // For Pipeline, which drives the connection between its statements.

  PGconn* Raw() const { return conn_.get(); }
  /// Marks the connection unusable.
  void Break() { broken_ = true; }
  /// Closes the connection at once with a reset instead of an orderly end
  /// (SO_LINGER zero), so the server's next write to it fails and the
  /// statement it runs for us stops there, without a cancel request. The
  /// Conn stays unusable.
  void Abandon();
  bool Broken() const { return broken_; }
  /// Blocks until the socket is ready for events or ctx is cancelled
  /// ("context canceled").
  Status Wait(const Context& ctx, short events);
  /// Blocks until the socket is ready for events or timeout has passed
  /// ("timed out"); a cancelled context does not end this wait.
  Status WaitFor(short events, std::chrono::milliseconds timeout);
  /// Asks the server to cancel the statement it is running, over a new
  /// connection; gives up after 10 s.
  void Cancel();
  /// libpq's error text for the connection, on one line.
  Error ClientError() const;

 private:
  struct PGconnDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
  };
  explicit Conn(PGconn* conn) : conn_(conn) {}

  std::unique_ptr<PGconn, PGconnDeleter> conn_;
  bool broken_ = false;
};

/// The error of a failed result: "pq: <message> (<SQLSTATE>)" for the
/// server's errors, libpq's own text otherwise.
Error ResultError(const PGresult* r);

}  // namespace drumo::database
