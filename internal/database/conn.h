// One server connection, driven through libpq's non-blocking interface so
// that every wait (connecting, sending, waiting for the result) also watches
// the context's descriptor and a cancellation cuts it short.
//
// A Conn is used by one task at a time; the pool hands it out.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/result.h"
#include "internal/database/dbtx.h"

namespace drumo::database {

struct PGresultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using PGresultPtr = std::unique_ptr<PGresult, PGresultDeleter>;

/// One statement of a pipeline: its text and its parameters.
struct Statement {
  std::string_view query;
  const Params* args;
};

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
  Result<PGresultPtr> Run(const Context& ctx, std::string_view query, const Params& args);

  /// Runs statements in order through libpq's pipeline mode: all of them are
  /// sent before their results are read, and each is followed by a sync point,
  /// so each is its own implicit transaction and a failing one fails alone.
  /// done(i, outcome) gets each statement's outcome as in Run, in order. Once
  /// the connection fails or the context is cancelled, every statement whose
  /// result has not arrived gets that error.
  ///
  /// Each text is prepared (Parse) on this connection the first time it runs
  /// and executed by name from then on, in the same round trip.
  void RunPipeline(const Context& ctx, std::span<const Statement> statements,
                   const std::function<void(size_t, Result<PGresultPtr>)>& done);

  /// Has the server parse and check query as the unnamed prepared statement.
  Status Prepare(const Context& ctx, std::string_view query);

  /// True when the connection is healthy and idle, so it can go back to the pool.
  bool Reusable();

  /// The server's TimeZone setting for this session.
  std::string TimeZone() const;

 private:
  struct PGconnDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
  };
  explicit Conn(PGconn* conn) : conn_(conn) {}

  struct Outcome {
    PGresultPtr result;  // set when the statement succeeded
    std::optional<Error> error;
    // The server did not know the statement's name, so it did nothing.
    bool unknownName = false;
  };
  // RunPipeline's single pass: each statement's outcome, in order.
  std::vector<Outcome> pipeline(const Context& ctx, std::span<const Statement> statements);

  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  using PreparedNames = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

  // Queues one statement as this connection's prepared statement for its
  // text (with the Parse first when the text is new, setting parse) and a
  // sync point; name is the statement's name.
  Status queue(const Statement& statement, std::string& name, bool& parse);
  // Sends everything queued, reading what the server answers meanwhile.
  Status flush(const Context& ctx);
  // The outcome of the next queued command, up to the null that ends it.
  Result<PGresultPtr> commandResult(const Context& ctx);
  // Consumes the sync point that ends a statement.
  Status syncResult(const Context& ctx);
  // The next result libpq has, waiting for the server as needed; null between commands.
  Result<PGresultPtr> nextResult(const Context& ctx);
  // Marks the connection unusable after a wait that ended early, asking the
  // server to stop when the context was cancelled.
  Error interrupted(const Context& ctx, const Status& waited);
  // Blocks until the socket is ready for events or ctx is cancelled.
  Status wait(const Context& ctx, short events);
  // Asks the server to cancel the running statement; gives up after 10 s.
  void cancel();
  Error clientError() const;

  std::unique_ptr<PGconn, PGconnDeleter> conn_;
  bool broken_ = false;
  PreparedNames prepared_;
  uint64_t statementsNamed_ = 0;
};

}  // namespace drumo::database
