// Capture of SIGINT and SIGTERM tied to a cancellation context.
//
// While a SignalWatch captures, the first SIGINT or SIGTERM cancels its
// context and further ones are absorbed. Release() cancels the context and
// gives both signals back the dispositions they had before the watch began.
// Release() is idempotent and safe from any thread; the function returned by
// Releaser() may outlive the watch. At most one watch may exist at a time.
#pragma once

#include <functional>
#include <memory>

#include "internal/common/context.h"

namespace drumo {

class SignalWatch {
 public:
  /// Starts capturing; the signals then cancel ctx.
  explicit SignalWatch(std::shared_ptr<Context> ctx);
  /// Releases, and returns only once no signal handler can still touch ctx.
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  void Release() const;

  /// The release function, sharing ownership of the capture.
  std::function<void()> Releaser() const;

 private:
  struct Capture;
  std::shared_ptr<Capture> capture_;
};

}  // namespace drumo
