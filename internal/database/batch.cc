/*
 * Buffers statements with their callbacks and runs them in groups.
 */
#include "internal/database/batch.h"

namespace drumo::database {

void Batch::Queue(std::string_view query, Params args, std::function<void(Result<std::unique_ptr<Rows>>)> done) {
  if (queued_.size() == kMaxQueued) Send();
  queued_.push_back({query, std::move(args), std::move(done)});
}

void Batch::Send() {
  if (queued_.empty()) return;
  std::vector<QueuedQuery> sending;
  // Emptied before sending, so a callback that queues more leaves this list untouched.
  sending.swap(queued_);
  db_->SendBatch(ctx_, sending);
}

}  // namespace drumo::database
