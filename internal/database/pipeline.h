// Statements sent over one connection through libpq's pipeline mode, one
// at a time.
//
// Each statement goes out as the unnamed statement, its text and parameters
// in one message group (Parse, Bind, Describe, Execute), followed by a sync
// point: it is its own implicit transaction, fails alone, and never depends
// on a name that another session (behind a pooler) might know differently.
// Outcomes are delivered in order, as they arrive.
//
// Only one statement is outstanding at a time (kMaxInFlight), for two
// reasons. A server runs every statement it has read, whatever becomes of
// the connection (a pooler even keeps the server session going after its
// client hangs up), so a cancellation can stop only what is in flight. And a
// pooler that pools by transaction (PgBouncer 1.18) hands the server session
// to another client when one statement's ReadyForQuery comes back while the
// next one's Execute has arrived but not yet its Sync: that client's
// statements then run inside our open transaction, and our statement's
// results are lost. A cancellation of the context sends nothing more: it asks
// the server to cancel the statement it runs (again, while the outcome is
// slow to come), and the statement reports its true outcome, success
// included; a failure then reads "context canceled". Later statements fail
// with "context canceled" without being sent. Once the connection fails, the
// statement whose outcome has not arrived gets that failure.
//
// A streamed statement hands its rows over one at a time as they arrive
// (libpq's single-row mode) instead of in one result, so the client holds one
// row however many the server sends; its outcome follows the last row. Rows
// that nobody asks for (after a cancellation, or when the pipeline is
// finished early) are read and dropped. Used by one task.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string_view>

#include "internal/common/context.h"
#include "internal/common/result.h"
#include "internal/database/conn.h"

namespace drumo::database {

class Pipeline {
 public:
  /// See the file comment: more would let statements run after a
  /// cancellation and break transaction pooling.
  static constexpr size_t kMaxInFlight = 1;

  using Done = std::function<void(Result<PGresultPtr>)>;

  Pipeline(Conn& conn, const Context& ctx);
  /// Delivers every outstanding outcome.
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  /// Sends query with args; done gets its outcome. While kMaxInFlight
  /// statements are outstanding, first waits for the oldest and delivers it
  /// (its done runs).
  void Send(std::string_view query, const Params& args, Done done);
  /// Sends query with args as a streamed statement, the first and only one
  /// of the pipeline: NextRow hands out its rows; done gets its outcome
  /// after the last row (a result without rows, or the error).
  void Stream(std::string_view query, const Params& args, Done done);
  /// Waits for the next row of the streamed statement: a result of one row,
  /// or nullptr once the statement's outcome was delivered.
  PGresultPtr NextRow();
  /// Reads and drops what has already arrived of the streamed statement,
  /// with at most reads reads from the socket and no waiting; true once its
  /// outcome was delivered.
  bool DropArrived(int reads);
  /// Gives up the connection without reading on (Conn::Abandon); every
  /// outstanding statement gets the error "connection abandoned".
  void Abandon();
  /// True once a cancellation of the context cut the pipeline short.
  bool Cancelled() const { return cancelled_; }
  /// Has the server parse and check query as the unnamed statement; done
  /// gets the parse error, if any.
  void Check(std::string_view query, std::function<void(Status)> done);
  /// Waits for and delivers every outstanding outcome.
  void Finish();

 private:
  struct Outstanding {
    Done done;
    PGresultPtr kept;       // the first error, else the last result
    bool commandEnded = false;  // its results are in; the sync point is next
  };

  // With send, sends what libpq holds; then reads what the server has sent.
  // Never waits; false when the connection failed (already handled).
  bool pump(bool send);
  // Delivers each outstanding outcome that has arrived, without waiting.
  void deliverArrived();
  // Sends one statement; see Send and Stream.
  void send(std::string_view query, const Params& args, Done done, bool streamed);
  // Records a statement whose send succeeded (sent) as outstanding and
  // delivers what has arrived (with deliver); else fails it and the rest.
  void queued(bool sent, Done done, bool deliver);
  // Waits for the oldest outstanding outcome and delivers it; with row, stops
  // early when a row of the streamed statement arrives and puts it there.
  void deliverOldest(PGresultPtr* row = nullptr);
  // Moves the oldest statement on with what libpq has; true once its outcome
  // was delivered or, with row, a row of it is there; false when libpq needs
  // more input. Without row, rows are dropped.
  bool advance(PGresultPtr* row = nullptr);
  // Gives every outstanding statement, and every later one, the error.
  void failAll(const Error& error);
  // The cancellation: see the header comment.
  void cancelled();
  // Delivers outcome to done, as seen after a cancellation when cancelled_.
  void deliver(Outstanding& o, Result<PGresultPtr> outcome);

  Conn& conn_;
  const Context& ctx_;
  std::deque<Outstanding> outstanding_;
  std::optional<Error> failed_;
  bool flushPending_ = false;
  bool cancelled_ = false;
  bool entered_ = false;
};

}  // namespace drumo::database
