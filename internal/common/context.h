// Cancellation token handed to every database call and HTTP request.
//
// A Context is cancelled at most once; Cancel() is safe from any thread and
// from a signal handler (an atomic store and one system call). Waiting code
// polls WaitFd(), which becomes readable once the context is cancelled, so
// nothing ever sleeps in a loop to notice a cancellation. A context may also
// have a deadline, at which it counts as cancelled by itself, and a parent,
// whose cancellation cancels it too (and not the other way round).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

#include "internal/common/result.h"

namespace drumo {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  /// A fresh context that nothing cancels unless Cancel() is called on it.
  /// Ordinary commands use one as their never-cancelled background context.
  static std::shared_ptr<Context> Background();
  /// A fresh context that is cancelled once timeout has passed, or earlier
  /// by Cancel(): the bound of work that must end whatever the other side does.
  static std::shared_ptr<Context> WithTimeout(std::chrono::milliseconds timeout);
  /// A context cancelled by Cancel() or with parent, which must outlive it;
  /// it keeps parent's deadline.
  static std::shared_ptr<Context> WithCancel(const Context& parent);
  /// WithCancel(parent) that also cancels itself once timeout has passed.
  static std::shared_ptr<Context> WithTimeout(const Context& parent, std::chrono::milliseconds timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void Cancel();
  bool Cancelled() const {
    return cancelled_.load(std::memory_order_acquire) || (deadline_ && Clock::now() >= *deadline_) ||
           (parent_ != nullptr && parent_->Cancelled());
  }
  /// The moment the context cancels itself, if it has one.
  const std::optional<Clock::time_point>& Deadline() const { return deadline_; }

  /// A descriptor that polls readable (POLLIN) once the context is cancelled.
  int WaitFd() const { return fd_; }

  /// The context's error: "context canceled" once cancelled, else success.
  Status Err() const;

 private:
  Context(std::optional<Clock::time_point> deadline, const Context* parent);
  std::atomic<bool> cancelled_{false};
  // An eventfd, or with a deadline a timerfd that expires at it.
  int own_ = -1;
  // own_, or for a child an epoll descriptor watching own_ and the parent's
  // WaitFd, readable once either is.
  int fd_ = -1;
  const std::optional<Clock::time_point> deadline_;
  const Context* const parent_;
};

/// The error text every operation cut short by a cancelled context reports.
inline constexpr const char* kContextCanceled = "context canceled";

}  // namespace drumo
