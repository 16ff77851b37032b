// Cancellation token handed to every database call and HTTP request.
//
// A Context is cancelled at most once; Cancel() is safe from any thread and
// from a signal handler (an atomic store and a write to an eventfd). Waiting
// code polls WaitFd(), which becomes readable once the context is cancelled,
// so nothing ever sleeps in a loop to notice a cancellation.
#pragma once

#include <atomic>
#include <memory>

#include "internal/common/result.h"

namespace drumo {

class Context {
 public:
  /// A fresh context that nothing cancels unless Cancel() is called on it.
  /// Ordinary commands use one as their never-cancelled background context.
  static std::shared_ptr<Context> Background();

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void Cancel();
  bool Cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  /// A descriptor that polls readable (POLLIN) once Cancel() was called.
  int WaitFd() const { return fd_; }

  /// The context's error: "context canceled" once cancelled, else success.
  Status Err() const;

 private:
  Context();
  std::atomic<bool> cancelled_{false};
  int fd_ = -1;
};

/// The error text every operation cut short by a cancelled context reports.
inline constexpr const char* kContextCanceled = "context canceled";

}  // namespace drumo
