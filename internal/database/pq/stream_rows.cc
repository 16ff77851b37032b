#include "internal/database/pq/stream_rows.h"

#include <utility>

#include "internal/database/pq/pool.h"
#include "internal/database/pq/result_rows.h"

namespace drumo::database {

StreamRows::~StreamRows() {
  // Without waiting: a statement still running has its connection closed.
  if (conn_ != nullptr) pool_->Give(std::move(conn_));
}

Result<std::unique_ptr<Rows>> StreamRows::Start(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn,
                                                const Context& ctx, std::string_view query, const Params& args,
                                                bool binary) {
  std::unique_ptr<StreamRows> rows(new StreamRows(std::move(pool), std::move(conn)));
  rows->conn_->Send(ctx, query, args, true, binary);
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
  if (conn_ == nullptr) return false;
  read();
  return row_ != nullptr;
}

Status StreamRows::Scan(const ScanTargets& dest) {
  if (closed_) return Error{"sql: Rows are closed"};
  if (row_ == nullptr || readAhead_) return Error{"sql: Scan called without calling Next"};
  return ScanResultRow(row_.get(), 0, serverZone_, dest);
}

Status StreamRows::Close() {
  if (closed_) return {};
  closed_ = true;
  row_.reset();
  if (conn_ == nullptr) return {};
  // What is dropped after an early close is no error of the rows the
  // caller saw.
  conn_->Drop();
  pool_->Give(std::move(conn_));
  return {};
}

Status StreamRows::Err() const {
  if (err_) return *err_;
  return {};
}

void StreamRows::read() {
  row_ = conn_->NextRow();
  if (row_ != nullptr) return;
  Result<PGresultPtr> outcome = conn_->Outcome();
  if (!outcome) err_ = outcome.error();
  // The rows that were dropped after a cancellation are missing, whatever
  // the statement's own outcome. When none was, every row was handed out and
  // the outcome stands: a write that succeeded happened.
  if (conn_->DroppedRows()) err_ = Error{kContextCanceled, ErrorKind::kCanceled};
  pool_->Give(std::move(conn_));
}

}  // namespace drumo::database
