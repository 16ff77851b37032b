#include "internal/database/pool.h"

#include <algorithm>
#include <cstdlib>
#include <future>
#include <optional>

#include "internal/database/result_rows.h"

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

}  // namespace

Result<ExecResult> Pool::ExecContext(const Context& ctx, std::string_view query, const Params& args) {
  Result<Outcome> out = run(ctx, query, args);
  if (!out) return out.error();
  const char* affected = PQcmdTuples(out->result.get());
  return ExecResult{affected[0] != '\0' ? std::strtoll(affected, nullptr, 10) : 0};
}

Result<std::unique_ptr<Stmt>> Pool::PrepareContext(const Context& ctx, std::string_view query) {
  Status cancelled = ctx.Err();
  if (!cancelled) return cancelled.error();
  Result<std::unique_ptr<Conn>> conn = take(ctx);
  if (!conn) return conn.error();
  std::string text(query);
  Status prepared = (*conn)->Prepare(ctx, text);
  give(std::move(*conn));
  if (!prepared) return prepared.error();
  return std::unique_ptr<Stmt>(new PoolStmt(shared_from_this(), std::move(text)));
}

Result<std::unique_ptr<Rows>> Pool::QueryContext(const Context& ctx, std::string_view query, const Params& args) {
  Result<Outcome> out = run(ctx, query, args);
  if (!out) return out.error();
  return std::unique_ptr<Rows>(new ResultRows(std::move(out->result), std::move(out->serverZone)));
}

Row Pool::QueryRowContext(const Context& ctx, std::string_view query, const Params& args) {
  Result<std::unique_ptr<Rows>> rows = QueryContext(ctx, query, args);
  if (!rows) return Row(rows.error());
  return Row(std::move(*rows));
}

void Pool::SendBatch(const Context& ctx, std::vector<QueuedQuery>& queries) {
  Status cancelled = ctx.Err();
  if (!cancelled) {
    for (QueuedQuery& q : queries) q.done(cancelled.error());
    return;
  }
  // Each lane is a contiguous run of the statements on a connection of its
  // own; the callbacks then run here, in order.
  std::vector<std::optional<Result<std::unique_ptr<Rows>>>> outcomes(queries.size());
  auto lane = [&](size_t begin, size_t end) {
    Result<std::unique_ptr<Conn>> conn = take(ctx);
    if (!conn) {
      for (size_t i = begin; i < end; ++i) outcomes[i].emplace(conn.error());
      return;
    }
    std::vector<Statement> statements;
    statements.reserve(end - begin);
    for (size_t i = begin; i < end; ++i) statements.push_back({queries[i].query, &queries[i].args});
    (*conn)->RunPipeline(ctx, statements, [&](size_t i, Result<PGresultPtr> result) {
      if (!result) return (void)outcomes[begin + i].emplace(result.error());
      outcomes[begin + i].emplace(std::unique_ptr<Rows>(new ResultRows(std::move(*result), (*conn)->TimeZone())));
    });
    give(std::move(*conn));
  };
  size_t lanes = std::clamp<size_t>((queries.size() + kMinPerLane - 1) / kMinPerLane, 1, kMaxLanes);
  size_t per = (queries.size() + lanes - 1) / lanes;
  {
    // An exception escaping a thread of its own would end the process
    // without unwinding; through std::async, get() rethrows it here, on the
    // caller's thread. Destroying a future waits for its lane.
    std::vector<std::future<void>> others;
    for (size_t begin = per; begin < queries.size(); begin += per) {
      others.push_back(std::async(std::launch::async, lane, begin, std::min(queries.size(), begin + per)));
    }
    lane(0, std::min(queries.size(), per));
    for (std::future<void>& other : others) other.get();
  }
  for (size_t i = 0; i < queries.size(); ++i) queries[i].done(std::move(*outcomes[i]));
}

Result<Pool::Outcome> Pool::run(const Context& ctx, std::string_view query, const Params& args) {
  // A cancelled context fails before a connection is taken or opened.
  Status cancelled = ctx.Err();
  if (!cancelled) return cancelled.error();
  Result<std::unique_ptr<Conn>> conn = take(ctx);
  if (!conn) return conn.error();
  Result<PGresultPtr> result = (*conn)->Run(ctx, query, args);
  std::string zone = (*conn)->TimeZone();
  give(std::move(*conn));
  if (!result) return result.error();
  return Outcome{std::move(*result), std::move(zone)};
}

Result<std::unique_ptr<Conn>> Pool::take(const Context& ctx) {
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

void Pool::give(std::unique_ptr<Conn> conn) {
  if (!conn->Reusable()) return;
  std::lock_guard<std::mutex> lock(mu_);
  idle_.push_back(std::move(conn));
}

}  // namespace drumo::database
