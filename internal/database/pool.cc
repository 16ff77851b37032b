#include "internal/database/pool.h"

#include <cstdlib>
#include <optional>

#include "internal/database/pipeline.h"
#include "internal/database/result_rows.h"
#include "internal/database/stream_rows.h"

namespace drumo::database {

namespace {

// A statement the server has checked; each run goes out like any other
// statement, on whichever pooled connection is free.
class PoolStmt final : public Stmt {
 public:
  PoolStmt(std::shared_ptr<DBTX> db, std::string query) : db_(std::move(db)), query_(std::move(query)) {}

  Result<ExecResult> ExecContext(const Context& ctx, const Params& args) override {
    return db_->ExecContext(ctx, query_, args);
  }
  Result<std::unique_ptr<Rows>> QueryContext(const Context& ctx, const Params& args) override {
    return db_->QueryContext(ctx, query_, args);
  }
  Row QueryRowContext(const Context& ctx, const Params& args) override {
    return db_->QueryRowContext(ctx, query_, args);
  }

 private:
  std::shared_ptr<DBTX> db_;
  std::string query_;
};

// A batch on one pooled connection, taken for its first statement. When no
// connection can be had, that statement and every later one fail alike,
// rather than trying to connect once per statement.
class PoolBatch final : public Batch {
 public:
  PoolBatch(std::shared_ptr<Pool> pool, const Context& ctx) : pool_(std::move(pool)), ctx_(ctx) {}
  ~PoolBatch() override { Wait(); }

  void Queue(std::string_view query, Params args, Done done) override {
    if (!pipeline_) {
      if (failed_) return done(*failed_);
      // A cancelled context fails before a connection is taken or opened.
      if (Status live = ctx_.Err(); !live) return done(live.error());
      Result<std::unique_ptr<Conn>> conn = pool_->Take(ctx_);
      if (!conn) {
        failed_ = conn.error();
        return done(*failed_);
      }
      conn_ = std::move(*conn);
      pipeline_.emplace(*conn_, ctx_);
    }
    pipeline_->Send(query, args, [this, done = std::move(done)](Result<PGresultPtr> r) {
      if (!r) return done(r.error());
      done(std::unique_ptr<Rows>(new ResultRows(std::move(*r), conn_->TimeZone())));
    });
  }

  void Wait() override {
    if (!pipeline_) return;
    pipeline_.reset();
    pool_->Give(std::move(conn_));
  }

 private:
  std::shared_ptr<Pool> pool_;
  const Context& ctx_;
  std::unique_ptr<Conn> conn_;
  std::optional<Pipeline> pipeline_;  // declared after conn_: finished before it is given back
  std::optional<Error> failed_;
};

}  // namespace

Result<ExecResult> Pool::ExecContext(const Context& ctx, std::string_view query, const Params& args) {
  Result<PGresultPtr> out = run(ctx, query, args);
  if (!out) return out.error();
  const char* affected = PQcmdTuples(out->get());
  return ExecResult{affected[0] != '\0' ? std::strtoll(affected, nullptr, 10) : 0};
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
  return std::unique_ptr<Stmt>(new PoolStmt(shared_from_this(), std::move(text)));
}

Result<std::unique_ptr<Rows>> Pool::QueryContext(const Context& ctx, std::string_view query, const Params& args) {
  // A cancelled context fails before a connection is taken or opened.
  Status cancelled = ctx.Err();
  if (!cancelled) return cancelled.error();
  Result<std::unique_ptr<Conn>> conn = Take(ctx);
  if (!conn) return conn.error();
  return StreamRows::Start(shared_from_this(), std::move(*conn), ctx, query, args);
}

Row Pool::QueryRowContext(const Context& ctx, std::string_view query, const Params& args) {
  Result<std::unique_ptr<Rows>> rows = QueryContext(ctx, query, args);
  if (!rows) return Row(rows.error());
  return Row(std::move(*rows));
}

std::unique_ptr<Batch> Pool::NewBatch(const Context& ctx) { return std::make_unique<PoolBatch>(shared_from_this(), ctx); }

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
  return Conn::Connect(ctx, conninfo_);
}

void Pool::Give(std::unique_ptr<Conn> conn) {
  if (!conn->Reusable()) return;
  std::lock_guard<std::mutex> lock(mu_);
  idle_.push_back(std::move(conn));
}

}  // namespace drumo::database
