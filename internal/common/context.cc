#include "internal/common/context.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

namespace drumo {

namespace {

// A relative expiry of one nanosecond: the timer fires at once. (Zero would
// disarm it.)
constexpr itimerspec kNow{{0, 0}, {0, 1}};

// The earlier of two optional deadlines.
std::optional<Context::Clock::time_point> earlier(std::optional<Context::Clock::time_point> a,
                                                  std::optional<Context::Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// Adds fd to the epoll set ep, readable-level.
bool watch(int ep, int fd) {
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  return epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) == 0;
}

}  // namespace

std::shared_ptr<Context> Context::Background() {
  return std::shared_ptr<Context>(new Context(std::nullopt, nullptr));
}

std::shared_ptr<Context> Context::WithTimeout(std::chrono::milliseconds timeout) {
  return std::shared_ptr<Context>(new Context(Clock::now() + timeout, nullptr));
}

std::shared_ptr<Context> Context::WithCancel(const Context& parent) {
  return std::shared_ptr<Context>(new Context(parent.Deadline(), &parent));
}

std::shared_ptr<Context> Context::WithTimeout(const Context& parent, std::chrono::milliseconds timeout) {
  return std::shared_ptr<Context>(new Context(earlier(parent.Deadline(), Clock::now() + timeout), &parent));
}

Context::Context(std::optional<Clock::time_point> deadline, const Context* parent)
    : deadline_(deadline), parent_(parent) {
  if (!deadline_) {
    own_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  } else {
    // steady_clock is CLOCK_MONOTONIC on Linux, so the deadline is the
    // timer's absolute expiry.
    own_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline_->time_since_epoch()).count();
    itimerspec at{{0, 0}, {static_cast<time_t>(since / 1000000000), static_cast<long>(since % 1000000000)}};
    if (own_ >= 0 && timerfd_settime(own_, TFD_TIMER_ABSTIME, &at, nullptr) != 0) {
      close(own_);
      own_ = -1;
    }
  }
  fd_ = own_;
  if (parent_ != nullptr && own_ >= 0) {
    // Neither descriptor is ever read, so both stay readable once set, and
    // so does the epoll set that watches them.
    fd_ = epoll_create1(EPOLL_CLOEXEC);
    if (fd_ >= 0 && (!watch(fd_, own_) || !watch(fd_, parent_->WaitFd()))) {
      close(fd_);
      fd_ = -1;
    }
  }
  // Without a descriptor cancellation cannot wake a waiter; nothing can go on.
  if (fd_ < 0) std::abort();
}

Context::~Context() {
  if (fd_ != own_) close(fd_);
  close(own_);
}

void Context::Cancel() {
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  if (deadline_) {
    [[maybe_unused]] int rc = timerfd_settime(own_, 0, &kNow, nullptr);
    return;
  }
  uint64_t one = 1;
  // The counter only needs to become non-zero; a full counter is impossible here.
  [[maybe_unused]] ssize_t n = write(own_, &one, sizeof one);
}

Status Context::Err() const {
  if (Cancelled()) return Error{kContextCanceled, ErrorKind::kCanceled};
  return {};
}

}  // namespace drumo
