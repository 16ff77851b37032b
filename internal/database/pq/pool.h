// The PostgreSQL database handle: a pool of connections opened on demand.
//
// Creating a Pool neither parses the connection string nor connects; the
// first statement does both. A connection goes back to the idle list after a
// statement, a batch or a cursor's result only when it is healthy and idle;
// a broken or interrupted one is closed. A cursor holds its connection until
// its result has ended or it is closed (see StreamRows). Every statement is
// sent unnamed, with its text, so it means the same on any server session a
// pooler may route it to.
// Every connection's waits are bounded by the pool's DatabaseLimits. There
// are no limits on how many connections are in use at once, but one only is
// kept idle: a command runs one statement at a time, and agg's second one
// (the renewal of a long pass's lease) would otherwise hold a server session
// for as long as agg runs. Destroying the pool ends its idle session. Safe
// for concurrent use.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/database/pq/conn.h"
#include "internal/database/pq/database_limits.h"
#include "internal/database/dbtx.h"

namespace drumo::database {

class Pool final : public DBTX, public std::enable_shared_from_this<Pool> {
 public:
  explicit Pool(std::string conninfo, DatabaseLimits limits = {})
      : conninfo_(std::move(conninfo)), limits_(limits) {}

  Result<ExecResult> ExecContext(const Context& ctx, std::string_view query, const Params& args) override;
  Result<std::unique_ptr<Stmt>> PrepareContext(const Context& ctx, std::string_view query) override;
  /// The rows are read from the server as the cursor moves (StreamRows).
  Result<std::unique_ptr<Rows>> QueryContext(const Context& ctx, std::string_view query,
                                             const Params& args) override;
  Row QueryRowContext(const Context& ctx, std::string_view query, const Params& args) override;
  Result<std::unique_ptr<Rows>> QueryBinaryContext(const Context& ctx, std::string_view query,
                                                   const Params& args) override;
  /// The batch runs its statements in order on one pooled connection.
  /// Destroyed before Wait, it closes a connection with a statement in
  /// flight and drops that statement's outcome unseen.
  std::unique_ptr<Batch> NewBatch(const Context& ctx) override;
  Result<std::shared_ptr<DBTX>> ReadOnly(const Context& ctx) override;

  /// A pooled connection, or a new one.
  Result<std::unique_ptr<Conn>> Take(const Context& ctx);
  /// Returns conn to the idle list, or closes it when it is not reusable.
  void Give(std::unique_ptr<Conn> conn) noexcept;

 private:
  // Runs one statement on a pooled connection and reads its result whole.
  Result<PGresultPtr> run(const Context& ctx, std::string_view query, const Params& args);
  // QueryContext, in either form.
  Result<std::unique_ptr<Rows>> stream(const Context& ctx, std::string_view query, const Params& args, bool binary);

  static constexpr size_t kMaxIdle = 1;

  const std::string conninfo_;
  const DatabaseLimits limits_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Conn>> idle_;
};

}  // namespace drumo::database
