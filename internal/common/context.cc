#include "internal/common/context.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace drumo {

std::shared_ptr<Context> Context::Background() { return std::shared_ptr<Context>(new Context()); }

Context::Context() {
  fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // Without a descriptor cancellation cannot wake a waiter; nothing can go on.
  if (fd_ < 0) std::abort();
}

Context::~Context() { close(fd_); }

void Context::Cancel() {
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  uint64_t one = 1;
  // The counter only needs to become non-zero; a full counter is impossible here.
  [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof one);
}

Status Context::Err() const {
  if (Cancelled()) return Error{kContextCanceled};
  return {};
}

}  // namespace drumo
