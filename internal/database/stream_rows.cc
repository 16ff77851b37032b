#include "internal/database/stream_rows.h"

#include <utility>

#include "internal/database/pool.h"
#include "internal/database/result_rows.h"

namespace drumo::database {

namespace {

// How many socket reads Close spends looking for the end of a result: enough
// for what the server has already sent of a result it has (nearly) finished,
// too few to keep a server that is still producing rows busy for nobody.
constexpr int kCloseReads = 4;

}  // namespace

StreamRows::StreamRows(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn, const Context& ctx)
    : pool_(std::move(pool)), conn_(std::move(conn)) {
  pipeline_.emplace(*conn_, ctx);
}

StreamRows::~StreamRows() { (void)Close(); }

Result<std::unique_ptr<Rows>> StreamRows::Start(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn,
                                                const Context& ctx, std::string_view query, const Params& args) {
  std::unique_ptr<StreamRows> rows(new StreamRows(std::move(pool), std::move(conn), ctx));
  StreamRows* self = rows.get();
  // What arrives after an early close was dropped unread; it is no error of
  // the rows the caller saw.
  rows->pipeline_->Stream(query, args, [self](Result<PGresultPtr> outcome) {
    if (!outcome && !self->closed_) self->err_ = outcome.error();
  });
  rows->read();
  if (rows->row_ == nullptr) {
    if (rows->err_) return *rows->err_;
  } else {
    rows->readAhead_ = true;
    rows->serverZone_ = rows->conn_->TimeZone();
  }
  return std::unique_ptr<Rows>(std::move(rows));
}

bool StreamRows::Next() {
  if (closed_) return false;
  if (readAhead_) {
    readAhead_ = false;
    return true;
  }
  row_.reset();
  if (!pipeline_) return false;
  read();
  return row_ != nullptr;
}

Status StreamRows::Scan(const ScanTargets& dest) {
  if (closed_) return Error{"sql: Rows are closed"};
  if (row_ == nullptr || readAhead_) return Error{"sql: Scan called without calling Next"};
  // Each PGresult held here carries a single row, hence index 0.
  return ScanResultRow(row_.get(), 0, serverZone_, dest);
}

Status StreamRows::Close() {
  if (closed_) return {};
  closed_ = true;
  row_.reset();
  if (!pipeline_) return {};
  if (pipeline_->DropArrived(kCloseReads)) {
    pipeline_.reset();
    pool_->Give(std::move(conn_));
  } else {
    pipeline_->Abandon();
    pipeline_.reset();
    conn_.reset();
  }
  return {};
}

Status StreamRows::Err() const {
  if (err_) return *err_;
  return {};
}

void StreamRows::read() {
  row_ = pipeline_->NextRow();
  if (row_ == nullptr) ended();
}

void StreamRows::ended() {
  // The rows that were dropped after a cancellation are missing, whatever
  // the statement's own outcome.
  if (pipeline_->Cancelled()) err_ = Error{kContextCanceled};
  pipeline_.reset();
  pool_->Give(std::move(conn_));
}

}  // namespace drumo::database
