#include "internal/database/read_only.h"

#include <deque>
#include <string>
#include <utility>

#include "internal/database/conn.h"
#include "internal/database/pool.h"
#include "internal/database/result_rows.h"

namespace drumo::database {

namespace {

// Rows per FETCH: few enough to hold, enough that a round trip per block
// costs little beside the rows. The first block is smaller, so that the
// first rows are there at once.
constexpr int kFirstBlock = 100;
constexpr int kBlock = 1000;
// Statements a batch queues before it settles them.
constexpr size_t kWindow = 1000;

class ReadOnlyTx final : public DBTX, public std::enable_shared_from_this<ReadOnlyTx> {
 public:
  ReadOnlyTx(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn, const Context& ctx)
      : pool_(std::move(pool)), conn_(std::move(conn)), ctx_(ctx) {}
  // Nothing was written: how the transaction ends changes nothing but
  // whether the connection is left idle for the pool. Statements of a batch
  // destroyed unwaited are still queued: their outcomes are dropped with the
  // connection, unread. Any failure to end the transaction, no memory
  // included, closes the connection.
  ~ReadOnlyTx() override {
    if (!queued_.empty()) return;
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
    Settle();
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

  // Queues a statement of batch. A batch runs one statement many times
  // (the owner of each feed): it is parsed once per queue (see Conn::Queue).
  void Queue(const Batch* batch, const Context& ctx, std::string_view query, const Params& args, Batch::Done done,
             bool binary) {
    conn_->Queue(ctx, query, args, binary);
    queued_.push_back({batch, std::move(done)});
    if (queued_.size() >= kWindow) Settle();
  }

  // Drops the dones of batch's statements: their outcomes are read and
  // dropped when the queue is settled.
  void Forget(const Batch* batch) noexcept {
    for (Queued& q : queued_) {
      if (q.batch == batch) q.done = nullptr;
    }
  }

  // Delivers the outcome of every queued statement.
  void Settle() {
    if (queued_.empty()) return;
    std::deque<Queued> queued;
    queued.swap(queued_);
    conn_->Settle([&](Result<PGresultPtr> r) {
      Batch::Done done = std::move(queued.front().done);
      queued.pop_front();
      if (!done) return;
      if (!r) return done(r.error());
      done(std::unique_ptr<Rows>(new ResultRows(std::move(*r), conn_->TimeZone())));
    });
  }

  // Runs one statement after the queued ones.
  Result<PGresultPtr> run(const Context& ctx, std::string_view query, const Params& args) {
    Settle();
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
  struct Queued {
    const Batch* batch;
    Batch::Done done;  // empty once its batch is gone
  };
  std::deque<Queued> queued_;
  int cursors_ = 0;
};

class TxBatch final : public Batch {
 public:
  TxBatch(std::shared_ptr<ReadOnlyTx> tx, const Context& ctx) : tx_(std::move(tx)), ctx_(ctx) {}
  // Runs no done: the frame their captures point into may be unwinding.
  ~TxBatch() override { tx_->Forget(this); }
  void Queue(std::string_view query, Params args, Done done) override {
    tx_->Queue(this, ctx_, query, args, std::move(done), false);
  }
  void QueueBinary(std::string_view query, Params args, Done done) override {
    tx_->Queue(this, ctx_, query, args, std::move(done), true);
  }
  void Wait() override { tx_->Settle(); }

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

  bool Buffered() const override { return block_ != nullptr && row_ + 1 < PQntuples(block_.get()); }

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
  Result<PGresultPtr> begun = (*conn)->Run(ctx, "BEGIN READ ONLY", {});
  if (!begun) {
    pool->Give(std::move(*conn));
    return begun.error();
  }
  return std::shared_ptr<DBTX>(std::make_shared<ReadOnlyTx>(std::move(pool), std::move(*conn), ctx));
}

}  // namespace drumo::database
