#include "internal/common/ticker.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>

#include "internal/common/format.h"

namespace drumo {
namespace {

constexpr int64_t kNanosPerSecond = 1000000000;

timespec toTimespec(int64_t nanos) {
  return timespec{static_cast<time_t>(nanos / kNanosPerSecond), static_cast<long>(nanos % kNanosPerSecond)};
}

}  // namespace

Result<std::unique_ptr<Ticker>> Ticker::Start(int64_t intervalNanos) {
  int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  if (fd < 0) return Error{SystemErrorText(errno)};
  std::unique_ptr<Ticker> ticker(new Ticker(fd));

  // Relative first expiry and period equal: expirations at T0 + k * interval.
  itimerspec timer = {};
  timer.it_interval = toTimespec(intervalNanos);
  timer.it_value = timer.it_interval;
  if (timerfd_settime(fd, 0, &timer, nullptr) != 0) return Error{SystemErrorText(errno)};
  return ticker;
}

Ticker::~Ticker() { close(fd_); }

void Ticker::Take() {
  // The expiration count says how many series times passed; any number of
  // them is one tick.
  uint64_t expirations;
  [[maybe_unused]] ssize_t n = read(fd_, &expirations, sizeof expirations);
}

}  // namespace drumo
