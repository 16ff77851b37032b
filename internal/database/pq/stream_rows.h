// A cursor that reads its result from the server a row at a time, on a
// pooled connection that it holds until the result has ended or the cursor
// is closed, so the client keeps one row in memory however many there are.
//
// Errors that end the rows early (the connection lost, a server error, a
// cancellation of the context) end Next and are reported by Err. Closing
// before the end drops the rest of the result (Conn::Drop): a statement
// still running is cut short under the connection's one rule, and the
// connection goes back to the pool when it came through clean. A statement
// with effects must therefore be read to its end: closing it early leaves
// unknown whether it took effect. Destroying the cursor unclosed waits for
// nothing: the connection of a statement still running is closed (that is
// what an exception that unwinds past the cursor leaves). Used by one task;
// the context must outlive the cursor.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/common/context.h"
#include "internal/common/result.h"
#include "internal/database/pq/conn.h"
#include "internal/database/dbtx.h"

namespace drumo::database {

class Pool;

class StreamRows final : public Rows {
 public:
  /// Runs query on conn and waits for its first row or its end: the
  /// statement's error when it fails before any row (conn then goes back to
  /// pool, or is closed when broken).
  static Result<std::unique_ptr<Rows>> Start(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn,
                                             const Context& ctx, std::string_view query, const Params& args,
                                             bool binary);
  ~StreamRows() override;
  StreamRows(const StreamRows&) = delete;
  StreamRows& operator=(const StreamRows&) = delete;

  bool Next() override;
  /// Rows come one at a time: the next one is never known to be there.
  Status Scan(const ScanTargets& dest) override;
  /// Never fails; see the file comment for what closing early does.
  Status Close() override;
  Status Err() const override;

 private:
  StreamRows(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  // Waits for the next row into row_; at the end, gives the connection back.
  void read();

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;  // null once given back
  std::string serverZone_;
  PGresultPtr row_;         // the row Next moved to, or the first row, read ahead
  bool readAhead_ = false;  // row_ holds the first row and Next has not moved to it
  bool closed_ = false;
  std::optional<Error> err_;
};

}  // namespace drumo::database
