// Statements of several operations queued to run together over one
// connection (see DBTX::SendBatch), each still its own implicit transaction.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "internal/common/context.h"
#include "internal/database/dbtx.h"

namespace drumo::database {

class Batch {
 public:
  /// Queued statements go out once this many are waiting, so a long batch
  /// holds a bounded number of them in memory.
  static constexpr size_t kMaxQueued = 256;

  Batch(std::shared_ptr<DBTX> db, const Context& ctx) : db_(std::move(db)), ctx_(ctx) {}

  /// Queues a statement; may first run those queued before it.
  void Queue(std::string_view query, Params args, std::function<void(Result<std::unique_ptr<Rows>>)> done);
  /// Runs what is queued; every queued statement's callback has run on return.
  void Send();

 private:
  std::shared_ptr<DBTX> db_;
  const Context& ctx_;
  std::vector<QueuedQuery> queued_;
};

}  // namespace drumo::database
