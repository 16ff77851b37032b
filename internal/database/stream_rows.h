// A cursor that reads its result from the server a row at a time, on a
// pooled connection that it holds until the result has ended or the cursor
// is closed, so the client keeps one row in memory however many there are.
//
// Errors that end the rows early (the connection lost, a server error, a
// cancellation of the context) end Next and are reported by Err. Closing
// before the end reads only what has already arrived: when that holds the
// end, the connection goes back to the pool clean; otherwise it is abandoned
// (closed with a reset), which stops the server at its next write, and the
// pool opens a new one for the next statement. No cancel request is sent
// then: behind a transaction pooler, one that lands after our statement has
// ended could cancel another client's statement on the same server session.
// A statement with effects must therefore be read to its end: closing it
// early leaves unknown whether it took effect. Used by one task; the context
// must outlive the cursor.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/common/context.h"
#include "internal/common/result.h"
#include "internal/database/conn.h"
#include "internal/database/dbtx.h"
#include "internal/database/pipeline.h"

namespace drumo::database {

class Pool;

class StreamRows final : public Rows {
 public:
  /// Runs query on conn and waits for its first row or its end: the
  /// statement's error when it fails before any row (conn then goes back to
  /// pool, or is closed when broken).
  static Result<std::unique_ptr<Rows>> Start(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn,
                                             const Context& ctx, std::string_view query, const Params& args);
  ~StreamRows() override;
  StreamRows(const StreamRows&) = delete;
  StreamRows& operator=(const StreamRows&) = delete;

  bool Next() override;
  Status Scan(const ScanTargets& dest) override;
  /// Never fails; see the file comment for what closing early does.
  Status Close() override;
  Status Err() const override;

 private:
  StreamRows(std::shared_ptr<Pool> pool, std::unique_ptr<Conn> conn, const Context& ctx);
  // Waits for the next row into row_; at the end, gives the connection back.
  void read();
  // The result has ended: the connection goes back to the pool.
  void ended();

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Conn> conn_;
  std::optional<Pipeline> pipeline_;  // declared after conn_: gone before it
  std::string serverZone_;
  PGresultPtr row_;     // the row Next moved to, or the first row, read ahead
  bool readAhead_ = false;  // row_ holds the first row and Next has not moved to it
  bool closed_ = false;
  std::optional<Error> err_;
};

}  // namespace drumo::database
