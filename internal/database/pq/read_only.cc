#include "internal/database/pq/read_only.h"

#include <string>
#include <utility>

#include "internal/database/pq/conn.h"
#include "internal/database/pq/pool.h"
#include "internal/database/pq/result_rows.h"

namespace drumo::database {

namespace {

// Rows per FETCH: few enough to hold, enough that a round trip per block
// costs little beside the rows. The first block is smaller, so that the
// first rows are there at once.
constexpr int kFirstBlock = 100;
constexpr int kBlock = 1000;

class ReadOnlyTx final : public DBTX, public std::enable_shared_from_this<ReadOnlyTx> {
 public:
  ReadOnlyTx(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn, const Context& ctx)
      : pool_(std::move(pool)), conn_(std::move(conn)), ctx_(ctx) {}
  ~ReadOnlyTx() override {
    // Nothing was written: how the transaction ends changes nothing but
    // whether the connection is left idle for the pool. Any failure to end
    // it, no memory included, closes the connection.
    try {
      if (conn_->Run(ctx_, "COMMIT", {})) pool_->Give(std::move(conn_));
    } catch (...) {
    }
  }

  Result<ExecResult> ExecContext(const Context& ctx, std::string_view query, const Params& args) override {
    Result<PGresultPtr> r = run(ctx, query, args);
    if (!r) return r.error();
    return AffectedRows(r->get());
  }

  Result<std::unique_ptr<Stmt>> PrepareContext(const Context& ctx, std::string_view query) override {
    Status prepared = conn_->Prepare(ctx, query);
    if (!prepared) return prepared.error();
    return CheckedStmt(shared_from_this(), std::string(query));
  }

  Result<std::unique_ptr<Rows>> QueryContext(const Context& ctx, std::string_view query,
                                             const Params& args) override {
    return declare(ctx, query, args, false);
  }
  Result<std::unique_ptr<Rows>> QueryBinaryContext(const Context& ctx, std::string_view query,
                                                   const Params& args) override {
    return declare(ctx, query, args, true);
  }

  Row QueryRowContext(const Context& ctx, std::string_view query, const Params& args) override {
    Result<PGresultPtr> r = run(ctx, query, args);
    if (!r) return Row(r.error());
    return Row(std::make_unique<ResultRows>(std::move(*r), conn_->TimeZone()));
  }

  std::unique_ptr<Batch> NewBatch(const Context& ctx) override;

  Result<std::shared_ptr<DBTX>> ReadOnly(const Context&) override {
    return std::shared_ptr<DBTX>(shared_from_this());
  }

  // Runs one statement on the transaction's connection.
  Result<PGresultPtr> run(const Context& ctx, std::string_view query, const Params& args) {
    return conn_->Run(ctx, query, args);
  }

  // A cursor over query's rows, in either form.
  Result<std::unique_ptr<Rows>> declare(const Context& ctx, std::string_view query, const Params& args, bool binary);

  std::string NextCursorName() { return "drumo_cursor_" + std::to_string(++cursors_); }
  std::string TimeZone() const { return conn_->TimeZone(); }

 private:
  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
  const Context& ctx_;
  int cursors_ = 0;
};

// A batch inside the transaction: each statement runs as it is queued, so
// its done has run when Queue returns.
class TxBatch final : public Batch {
 public:
  TxBatch(std::shared_ptr<ReadOnlyTx> tx, const Context& ctx) : tx_(std::move(tx)), ctx_(ctx) {}
  void Queue(std::string_view query, Params args, Done done) override {
    Result<PGresultPtr> r = tx_->run(ctx_, query, args);
    if (!r) return done(r.error());
    done(std::unique_ptr<Rows>(new ResultRows(std::move(*r), tx_->TimeZone())));
  }
  void Wait() override {}

 private:
  std::shared_ptr<ReadOnlyTx> tx_;
  const Context& ctx_;
};

// The rows of a cursor, fetched a block at a time.
class CursorRows final : public Rows {
 public:
  CursorRows(std::shared_ptr<ReadOnlyTx> tx, const Context& ctx, std::string name)
      : tx_(std::move(tx)), ctx_(ctx), name_(std::move(name)) {}

  bool Next() override {
    if (closed_) return false;
    if (block_ != nullptr && ++row_ < PQntuples(block_.get())) return true;
    if (ended_) return false;
    const int want = std::exchange(first_, false) ? kFirstBlock : kBlock;
    Result<PGresultPtr> r = tx_->run(ctx_, "FETCH FORWARD " + std::to_string(want) + " FROM " + name_, {});
    if (!r) {
      err_ = r.error();
      ended_ = true;
      block_.reset();
      return false;
    }
    block_ = std::move(*r);
    row_ = 0;
    // A short block is the last.
    ended_ = PQntuples(block_.get()) < want;
    return PQntuples(block_.get()) > 0;
  }

  Status Scan(const ScanTargets& dest) override {
    if (closed_) return Error{"sql: Rows are closed"};
    if (block_ == nullptr || row_ >= PQntuples(block_.get())) return Error{"sql: Scan called without calling Next"};
    return ScanResultRow(block_.get(), row_, tx_->TimeZone(), dest);
  }

  // The cursor ends with the transaction.
  Status Close() override {
    closed_ = true;
    block_.reset();
    return {};
  }

  Status Err() const override {
    if (err_) return *err_;
    return {};
  }

 private:
  std::shared_ptr<ReadOnlyTx> tx_;
  const Context& ctx_;
  const std::string name_;
  PGresultPtr block_;
  int row_ = 0;
  bool first_ = true;
  bool ended_ = false;
  bool closed_ = false;
  std::optional<Error> err_;
};

Result<std::unique_ptr<Rows>> ReadOnlyTx::declare(const Context& ctx, std::string_view query, const Params& args,
                                                  bool binary) {
  // The statement goes out as written, after the words that make it a
  // cursor's (its leading comment line ends at its line break).
  std::string name = NextCursorName();
  std::string declare = "DECLARE " + name + (binary ? " BINARY" : "") + " NO SCROLL CURSOR FOR ";
  declare += query;
  Result<PGresultPtr> declared = run(ctx, declare, args);
  if (!declared) return declared.error();
  return std::unique_ptr<Rows>(new CursorRows(shared_from_this(), ctx, std::move(name)));
}

std::unique_ptr<Batch> ReadOnlyTx::NewBatch(const Context& ctx) {
  return std::make_unique<TxBatch>(shared_from_this(), ctx);
}

}  // namespace

Result<std::shared_ptr<DBTX>> BeginReadOnly(std::shared_ptr<Pool> pool, const Context& ctx) {
  // A cancelled context fails before a connection is taken or opened.
  if (Status live = ctx.Err(); !live) return live.error();
  Result<std::unique_ptr<Conn>> conn = pool->Take(ctx);
  if (!conn) return conn.error();
  // The readings of such a transaction go over a whole table with an index
  // probed per row (the feeds with their owners): the planner's cost for
  // that passes the server's bounds for compiling the plan (JIT), and the
  // compiling takes about as long as the reading itself. It is turned off
  // for this transaction only, so that nothing is left on a pooled session.
  Result<PGresultPtr> begun = (*conn)->Run(ctx, "BEGIN READ ONLY", {});
  if (begun) begun = (*conn)->Run(ctx, "SET LOCAL jit = off", {});
  if (!begun) {
    pool->Give(std::move(*conn));
    return begun.error();
  }
  return std::shared_ptr<DBTX>(std::make_shared<ReadOnlyTx>(std::move(pool), std::move(*conn), ctx));
}

}  // namespace drumo::database
