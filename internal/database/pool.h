// The PostgreSQL database handle: a pool of connections opened on demand.
//
// Creating a Pool neither parses the connection string nor connects; the
// first statement does both. A connection goes back to the idle list after a
// statement only when it is healthy and idle; a broken or interrupted one is
// closed. There are no limits on the pool's size. Safe for concurrent use.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/database/conn.h"
#include "internal/database/dbtx.h"

namespace drumo::database {

class Pool final : public DBTX, public std::enable_shared_from_this<Pool> {
 public:
  /// A batch is spread over up to kMaxLanes connections, each running a
  /// contiguous run of at least kMinPerLane of its statements: every
  /// statement still commits on its own, and the server flushes the commits
  /// of concurrent lanes to disk together instead of one after another.
  static constexpr size_t kMaxLanes = 4;
  static constexpr size_t kMinPerLane = 32;

  explicit Pool(std::string conninfo) : conninfo_(std::move(conninfo)) {}

  Result<ExecResult> ExecContext(const Context& ctx, std::string_view query, const Params& args) override;
  Result<std::unique_ptr<Stmt>> PrepareContext(const Context& ctx, std::string_view query) override;
  Result<std::unique_ptr<Rows>> QueryContext(const Context& ctx, std::string_view query,
                                             const Params& args) override;
  Row QueryRowContext(const Context& ctx, std::string_view query, const Params& args) override;
  void SendBatch(const Context& ctx, std::vector<QueuedQuery>& queries) override;

 private:
  struct Outcome {
    PGresultPtr result;
    std::string serverZone;
  };
  // Runs one statement on a pooled connection.
  Result<Outcome> run(const Context& ctx, std::string_view query, const Params& args);
  Result<std::unique_ptr<Conn>> take(const Context& ctx);
  void give(std::unique_ptr<Conn> conn);

  const std::string conninfo_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
};

}  // namespace drumo::database
