#include "internal/database/pq/pool.h"

#include <optional>

#include "internal/database/pq/read_only.h"
#include "internal/database/pq/result_rows.h"
#include "internal/database/pq/stream_rows.h"

namespace drumo::database {

namespace {

// A batch on one pooled connection, taken for its first statement. One
// statement is in flight at a time: queueing the next one first waits for the
// outcome of the one before, sends the next, and only then hands that
// outcome over, so the caller's work on it and on the next statement
// overlaps the server's. When no connection can be had, or the one it has
// fails, that error is sticky: every later statement fails alike without
// being sent, rather than trying to connect once per statement.
//
// Destroying the batch runs no done: it may be destroyed by an exception
// that unwinds the frame whose locals the dones write to. A connection with
// a statement in flight is closed without waiting (the statement is its own
// transaction, and ends on the server as it would have), an idle one goes
// back to the pool, and the outcome is dropped.
class PoolBatch final : public Batch {
 public:
  PoolBatch(std::shared_ptr<Pool> pool, const Context& ctx) : pool_(std::move(pool)), ctx_(ctx) {}
  ~PoolBatch() override {
    if (conn_ != nullptr) pool_->Give(std::move(conn_));
  }

  void Queue(std::string_view query, Params args, Done done) override { queue(query, args, std::move(done)); }

  void Wait() override {
    if (std::optional<Result<PGresultPtr>> last = outcome()) {
      Done done = std::move(pending_);
      pending_ = nullptr;
      deliver(done, std::move(*last));
    }
    if (conn_ != nullptr) pool_->Give(std::move(conn_));
  }

 private:
  void queue(std::string_view query, const Params& args, Done done) {
    std::optional<Result<PGresultPtr>> before = outcome();
    Done beforeDone = std::move(pending_);
    pending_ = nullptr;
    if (!failed_ && conn_ == nullptr) {
      // A cancelled context fails before a connection is taken or opened.
      if (Status live = ctx_.Err(); !live) {
        done(live.error());
        return;
      }
      Result<std::unique_ptr<Conn>> conn = pool_->Take(ctx_);
      if (conn) conn_ = std::move(*conn);
      else failed_ = conn.error();
    }
    if (!failed_) {
      conn_->Send(ctx_, query, args, false);
      pending_ = std::move(done);
    }
    if (before) deliver(beforeDone, std::move(*before));
    if (failed_) done(*failed_);
  }

  // Waits for the outcome of the statement in flight, if any; a failure of
  // the connection becomes sticky.
  std::optional<Result<PGresultPtr>> outcome() {
    if (!pending_) return std::nullopt;
    Result<PGresultPtr> r = conn_->Outcome();
    if (!r && conn_->Broken()) failed_ = r.error();
    return r;
  }

  void deliver(const Done& done, Result<PGresultPtr> r) {
    if (!r) return done(r.error());
    done(std::unique_ptr<Rows>(new ResultRows(std::move(*r), conn_->TimeZone())));
  }

  std::shared_ptr<Pool> pool_;
  const Context& ctx_;
  std::unique_ptr<Conn> conn_;
  Done pending_;  // the done of the statement in flight
  std::optional<Error> failed_;
};

}  // namespace

Result<ExecResult> Pool::ExecContext(const Context& ctx, std::string_view query, const Params& args) {
  Result<PGresultPtr> out = run(ctx, query, args);
  if (!out) return out.error();
  return AffectedRows(out->get());
}

Result<std::unique_ptr<Stmt>> Pool::PrepareContext(const Context& ctx, std::string_view query) {
  Status cancelled = ctx.Err();
  if (!cancelled) return cancelled.error();
  Result<std::unique_ptr<Conn>> conn = Take(ctx);
  if (!conn) return conn.error();
  std::string text(query);
  Status prepared = (*conn)->Prepare(ctx, text);
  Give(std::move(*conn));
  if (!prepared) return prepared.error();
  return CheckedStmt(shared_from_this(), std::move(text));
}

Result<std::unique_ptr<Rows>> Pool::QueryContext(const Context& ctx, std::string_view query, const Params& args) {
  return stream(ctx, query, args, false);
}

Result<std::unique_ptr<Rows>> Pool::QueryBinaryContext(const Context& ctx, std::string_view query,
                                                       const Params& args) {
  return stream(ctx, query, args, true);
}

Result<std::unique_ptr<Rows>> Pool::stream(const Context& ctx, std::string_view query, const Params& args,
                                           bool binary) {
  // A cancelled context fails before a connection is taken or opened.
  Status cancelled = ctx.Err();
  if (!cancelled) return cancelled.error();
  Result<std::unique_ptr<Conn>> conn = Take(ctx);
  if (!conn) return conn.error();
  return StreamRows::Start(shared_from_this(), std::move(*conn), ctx, query, args, binary);
}

Row Pool::QueryRowContext(const Context& ctx, std::string_view query, const Params& args) {
  Result<std::unique_ptr<Rows>> rows = QueryContext(ctx, query, args);
  if (!rows) return Row(rows.error());
  return Row(std::move(*rows));
}

std::unique_ptr<Batch> Pool::NewBatch(const Context& ctx) { return std::make_unique<PoolBatch>(shared_from_this(), ctx); }

Result<std::shared_ptr<DBTX>> Pool::ReadOnly(const Context& ctx) { return BeginReadOnly(shared_from_this(), ctx); }

Result<PGresultPtr> Pool::run(const Context& ctx, std::string_view query, const Params& args) {
  // A cancelled context fails before a connection is taken or opened.
  Status cancelled = ctx.Err();
  if (!cancelled) return cancelled.error();
  Result<std::unique_ptr<Conn>> conn = Take(ctx);
  if (!conn) return conn.error();
  Result<PGresultPtr> result = (*conn)->Run(ctx, query, args);
  Give(std::move(*conn));
  return result;
}

Result<std::unique_ptr<Conn>> Pool::Take(const Context& ctx) {
  for (;;) {
    std::unique_ptr<Conn> conn;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (idle_.empty()) break;
      conn = std::move(idle_.back());
      idle_.pop_back();
    }
    if (conn->Reusable()) return conn;
  }
  return Conn::Connect(ctx, conninfo_, limits_);
}

void Pool::Give(std::unique_ptr<Conn> conn) noexcept {
  if (!conn->Reusable()) return;
  // Cursors and batches give their connection back from their destructors:
  // a connection that cannot be listed (no memory) is closed instead, as is
  // one beyond the one kept idle (outside the lock, by conn's destructor).
  try {
    std::lock_guard<std::mutex> lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(conn));
  } catch (...) {
  }
}

}  // namespace drumo::database
