// One server connection, driven through libpq's non-blocking interface so
// that every wait (connecting, sending, waiting for results) also watches
// the context's descriptor and a cancellation cuts it short.
//
// A connection runs one statement at a time, outside pipeline mode:
// PQsendQueryParams sends it as the unnamed statement (Parse, Bind,
// Describe, Execute, Sync), so it is its own implicit transaction, fails
// alone, and means the same on any server session a pooler routes it to. Its
// outcome is the server's result, read whole, or, for a streamed statement,
// its rows one at a time (libpq's single-row mode), then a result without
// rows. Nothing more is sent before the outcome is in, so a cancellation can
// stop all of our work that runs, and a pooler that pools by transaction
// never sees the next statement before the current one's ReadyForQuery.
//
// Cutting a statement short, whether the context is cancelled or its rows
// are no longer wanted, follows one rule. A cancel request goes out at once,
// over a new connection; while the outcome has still not arrived, another
// one every cancelRetry (a request that lands before the server has read
// the statement stops nothing; the bounds named here are DatabaseLimits'). Each one is sent only after the previous one
// was delivered, and only while our outcome is missing: our session holds
// its server connection until the ReadyForQuery that precedes the outcome,
// so a request can reach another client's statement behind a transaction
// pooler only in the moment that ReadyForQuery is on its way to us, the
// least any cancel request allows. The statement's true outcome is then
// read, success included; a failure reads "context canceled". Of the rows
// still arriving only a streamed statement's first one is handed out, should
// none have been before: a single-row read needs it to know what a write
// that succeeded did (a claim that committed); later rows are dropped. When
// the outcome has not arrived cancelLimit after the first request (for a
// context with a deadline, deadlineCancelLimit: its bound is the point),
// the connection is given up and the statement fails with "context
// canceled". A request that cannot be sent (no thread for it) counts as sent
// and stopped nothing.
//
// A server that stops answering is told from one that is busy: whenever a
// wait for the server (connecting, sending, a result) has heard nothing for
// silenceProbe, a probe tries a new connection to the same address (see
// server_probe.h), and again after each silenceProbe more while the wait
// goes on. A live server answers it however long our statement waits there
// (a lock, a big batch); when the probe gets no answer within probeBound, or
// twice the time our own connection's set-up took when that is longer (a
// slow link), the server is silent: the wait ends at once, without a cancel request that
// could not be delivered, the connection is given up, and the statement or
// connection fails with "server stopped answering". Over TCP, keepalives
// and the user timeout notice a cut network as well (see ConnectKeywords).
//
// A Conn is used by one task at a time; the pool hands it out. Destroying it
// ends the session politely (a Terminate message).
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/common/context.h"
#include "internal/common/result.h"
#include "internal/database/pq/database_limits.h"
#include "internal/database/dbtx.h"

namespace drumo::database {

struct PGresultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PGresultPtr = std::unique_ptr<PGresult, PGresultDeleter>;

class Conn {
 public:
  /// Connects with the user's connection string (keyword or URL form), adding
  /// the keywords drumo needs (see ConnectKeywords); every wait of the
  /// connection is bounded by limits (see the file comment).
  static Result<std::unique_ptr<Conn>> Connect(const Context& ctx, const std::string& conninfo,
                                               const DatabaseLimits& limits);

  /// Runs one statement with text parameters and text results and returns
  /// its successful result, or the server's error as
  /// "pq: <message> (<SQLSTATE>)", or libpq's error text.
  Result<PGresultPtr> Run(const Context& ctx, std::string_view query, const Params& args);
  /// Has the server parse and check query as the unnamed statement.
  Status Prepare(const Context& ctx, std::string_view query);

  /// Sends one statement without waiting for it; Outcome (or, streamed,
  /// NextRow) reads it. A context already cancelled sends nothing and the
  /// outcome is "context canceled". ctx must outlive the statement.
  /// With binary, the result's values come in the server's binary form.
  void Send(const Context& ctx, std::string_view query, const Params& args, bool streamed, bool binary = false);
  /// The next row of the streamed statement, a result of one row, or
  /// nullptr once its rows have ended (then Outcome does not wait).
  PGresultPtr NextRow();
  /// Waits for the outcome of the statement sent, dropping its rows.
  Result<PGresultPtr> Outcome();
  /// Stops reading the statement's rows: what has arrived is dropped, and
  /// a statement still running is cut short (see the file comment).
  void Drop();
  /// True once rows of the statement sent were dropped because it was cut
  /// short (see the file comment).
  bool DroppedRows() const { return droppedRows_; }
  /// True once the connection failed; it serves no more statements.
  bool Broken() const { return broken_; }

  /// True when the connection is healthy and idle, so it can go back to the pool.
  bool Reusable();
  /// The server's TimeZone setting for this session.
  std::string TimeZone() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct PGconnDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
  };
  Conn(PGconn* conn, const DatabaseLimits& limits) : conn_(conn), limits_(limits) {}

  // The start of a statement: false when it ended at once (a cancelled
  // context, a broken connection).
  bool begin(const Context& ctx);
  // Records whether libpq took the statement, and starts sending it.
  void sent(bool ok);
  // Reads the statement on with what libpq holds, never waiting; true once
  // its outcome is in outcome_ or, with row, a row is in *row.
  bool advance(PGresultPtr* row);
  // Waits for input (or for the send to go on), cutting the statement short
  // when the context is cancelled; a failure that ends the exchange.
  std::optional<Error> await();
  // Sends what libpq holds, never waiting.
  std::optional<Error> flush();
  // Sends what libpq holds and reads what the server sent, never waiting.
  std::optional<Error> pump();
  // Hands query and args to libpq (see Send).
  bool sendParams(std::string_view query, const Params& args, bool binary);
  // The error of a connection lost before the end, given what was kept.
  Error lost(const PGresultPtr& kept) const;
  // The outcome of a statement that ended with kept.
  Result<PGresultPtr> outcomeOf(PGresultPtr kept) const;
  // Ends the statement with outcome; a failure after the cut reads
  // "context canceled".
  void end(Result<PGresultPtr> outcome);
  // Starts the cut (see the file comment): the first cancel request.
  void cut();
  // One cancel request, waited for no longer than giveUp_.
  void cancel();
  // Blocks until the socket is ready for events, ctx is cancelled ("context
  // canceled") or the server is found silent (see the file comment).
  Status wait(const Context& ctx, short events);
  // Blocks until the socket is ready for events (true) or until deadline (false).
  Result<bool> waitUntil(short events, Clock::time_point deadline);
  Error clientError() const;

  std::unique_ptr<PGconn, PGconnDeleter> conn_;
  const DatabaseLimits limits_;
  // How long the set-up of the connection took, on the address it reached;
  // zero while connecting.
  Clock::duration setup_{};
  bool broken_ = false;
  // The statement in flight.
  const Context* ctx_ = nullptr;
  bool inFlight_ = false;
  bool flushPending_ = false;
  PGresultPtr kept_;  // the first error, else the last result
  std::optional<Result<PGresultPtr>> outcome_;
  bool cutShort_ = false;
  bool rowHanded_ = false;    // a row of the statement was handed out
  bool droppedRows_ = false;  // rows of the statement were dropped after a cut
  Clock::time_point nextCancel_, giveUp_;
};

/// The error of a statement or connection given up on a silent server.
inline constexpr const char* kServerSilent = "server stopped answering";

/// The error of a failed result: "pq: <message> (<SQLSTATE>)" for the
/// server's errors, libpq's own text otherwise.
Error ResultError(const PGresult* r);

}  // namespace drumo::database
