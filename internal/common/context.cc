#include "internal/common/context.h"

#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace drumo {

namespace {

// A relative expiry of one nanosecond: the timer fires at once. (Zero would
// disarm it.)
constexpr itimerspec kNow{{0, 0}, {0, 1}};

}  // namespace

std::shared_ptr<Context> Context::Background() { return std::shared_ptr<Context>(new Context(std::nullopt)); }

std::shared_ptr<Context> Context::WithTimeout(std::chrono::milliseconds timeout) {
  return std::shared_ptr<Context>(new Context(Clock::now() + timeout));
}

Context::Context(std::optional<Clock::time_point> deadline) : deadline_(deadline) {
  if (!deadline_) {
    fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  } else {
    // steady_clock is CLOCK_MONOTONIC on Linux, so the deadline is the
    // timer's absolute expiry.
    fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline_->time_since_epoch()).count();
    itimerspec at{{0, 0}, {static_cast<time_t>(since / 1000000000), static_cast<long>(since % 1000000000)}};
    if (fd_ >= 0 && timerfd_settime(fd_, TFD_TIMER_ABSTIME, &at, nullptr) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  // Without a descriptor cancellation cannot wake a waiter; nothing can go on.
  if (fd_ < 0) std::abort();
}

Context::~Context() { close(fd_); }

void Context::Cancel() {
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  if (deadline_) {
    [[maybe_unused]] int rc = timerfd_settime(fd_, 0, &kNow, nullptr);
    return;
  }
  uint64_t one = 1;
  // The counter only needs to become non-zero; a full counter is impossible here.
  [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof one);
}

Status Context::Err() const {
  if (Cancelled()) return Error{kContextCanceled, ErrorKind::kCanceled};
  return {};
}

}  // namespace drumo
