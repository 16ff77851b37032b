// The executor interface the query layer runs its statements through, and the
// cursor and single-row types it hands back.
//
// Parameters travel as text (nullopt is SQL NULL); result columns are scanned
// into the value kinds of the records: UUID, Timestamp, NullTimestamp, text.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/common/context.h"
#include "internal/common/result.h"
#include "internal/common/timestamp.h"
#include "internal/common/uuid.h"

namespace drumo::database {

/// The error of a single-row query that yields no row.
inline constexpr const char* kErrNoRows = "sql: no rows in result set";

/// Whether the server refused the statement and its session goes on, so that
/// another statement may still pass: an error of the server's other than
/// class 08 (connection exception) and 57P (the server shutting down or
/// gone), which end the session all the same.
inline bool Refused(const Error& err) {
  if (!err.Is(ErrorKind::kServer)) return false;
  std::string_view code = err.sqlstate;
  return !code.starts_with("08") && !code.starts_with("57P");
}

/// Positional parameter values $1, $2, … in text form; nullopt is SQL NULL.
using Params = std::vector<std::optional<std::string>>;

/// A timestamp column whose value the caller does not use: it is not
/// decoded, in either form, but SQL NULL fails the scan as for a Timestamp.
struct UnusedTimestamp {};

/// Where one result column goes. SQL NULL leaves a UUID all zero and a
/// NullTimestamp absent; it fails the scan of a Timestamp or a text.
using ScanTarget = std::variant<UUID*, Timestamp*, NullTimestamp*, std::string*, UnusedTimestamp>;
using ScanTargets = std::vector<ScanTarget>;

/// A cursor over the rows of a result. Close it once done with it; closing
/// it before the last row drops the rest of the result.
class Rows {
 public:
  virtual ~Rows() = default;
  /// Advances to the next row; false after the last one, once closed, or
  /// when an error ends the rows early (see Err).
  virtual bool Next() = 0;
  /// Scans the current row's columns, in order, into dest (one per column).
  /// A failing column is named by index and name.
  virtual Status Scan(const ScanTargets& dest) = 0;
  virtual Status Close() = 0;
  /// The error that ended the iteration early, if any.
  virtual Status Err() const = 0;
};

/// The outcome of a single-row query: the error of running it, or its rows.
class Row {
 public:
  explicit Row(Error error) : error_(std::move(error)) {}
  explicit Row(std::unique_ptr<Rows> rows) : rows_(std::move(rows)) {}

  /// Scans the first row into dest and discards the rest; kErrNoRows when
  /// there is no row, or the error of running the query (also one that
  /// follows a single row; none for what follows a second row).
  Status Scan(const ScanTargets& dest);

 private:
  std::optional<Error> error_;
  std::unique_ptr<Rows> rows_;
};

struct ExecResult {
  int64_t RowsAffected = 0;
};

/// A statement checked by the server once, run with parameters any number of times.
class Stmt {
 public:
  virtual ~Stmt() = default;
  virtual Result<ExecResult> ExecContext(const Context& ctx, const Params& args) = 0;
  virtual Result<std::unique_ptr<Rows>> QueryContext(const Context& ctx, const Params& args) = 0;
  virtual Row QueryRowContext(const Context& ctx, const Params& args) = 0;
};

/// Statements queued to run in order over one connection of their own, each
/// its own implicit transaction, so a failing one fails alone (a batch of a
/// read-only transaction runs inside that transaction instead). Used by one
/// task.
class Batch {
 public:
  using Done = std::function<void(Result<std::unique_ptr<Rows>>)>;

  virtual ~Batch() = default;
  /// Queues a statement; done gets its rows, or the error of running it.
  /// Every done runs once, in queue order, as outcomes arrive: the done of
  /// earlier statements may run within this call.
  virtual void Queue(std::string_view query, Params args, Done done) = 0;
  /// Waits for every queued statement; every done has run on return.
  virtual void Wait() = 0;
};

/// Runs statements. Every call fails with "context canceled" when ctx is
/// cancelled before or while it runs.
class DBTX {
 public:
  virtual ~DBTX() = default;
  virtual Result<ExecResult> ExecContext(const Context& ctx, std::string_view query, const Params& args) = 0;
  virtual Result<std::unique_ptr<Stmt>> PrepareContext(const Context& ctx, std::string_view query) = 0;
  virtual Result<std::unique_ptr<Rows>> QueryContext(const Context& ctx, std::string_view query,
                                                     const Params& args) = 0;
  virtual Row QueryRowContext(const Context& ctx, std::string_view query, const Params& args) = 0;
  /// QueryContext with the values in the server's binary form, which costs
  /// the server less to write than text: a text reads the same, a UUID as its
  /// 16 bytes, and a timestamp only as an UnusedTimestamp.
  virtual Result<std::unique_ptr<Rows>> QueryBinaryContext(const Context& ctx, std::string_view query,
                                                           const Params& args) = 0;
  /// A batch whose statements carry ctx; it takes a connection when its first
  /// statement is queued and gives it back once waited for.
  virtual std::unique_ptr<Batch> NewBatch(const Context& ctx) = 0;
  /// A handle whose statements all run in one read-only transaction on one
  /// connection (see read_only.h); within one, the same transaction.
  virtual Result<std::shared_ptr<DBTX>> ReadOnly(const Context& ctx) = 0;
};

/// A statement the server has checked; each run goes out like any other
/// statement of db, with its text.
std::unique_ptr<Stmt> CheckedStmt(std::shared_ptr<DBTX> db, std::string query);

}  // namespace drumo::database
