// A periodic ticker on a monotonic timer descriptor.
//
// Ticks fall at T0 + k * interval (T0 = creation, k = 1, 2, ...). At most one
// tick is pending: ticks missed while one is pending are dropped, and the one
// after a taken tick is the next time of the series after that moment.
#pragma once

#include <cstdint>
#include <memory>

#include "internal/common/result.h"

namespace drumo {

class Ticker {
 public:
  /// Starts ticking every intervalNanos (> 0) nanoseconds.
  static Result<std::unique_ptr<Ticker>> Start(int64_t intervalNanos);

  /// Stops the ticker.
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  /// A descriptor that polls readable (POLLIN) while a tick is pending.
  int Fd() const { return fd_; }

  /// Takes the pending tick, if any.
  void Take();

 private:
  explicit Ticker(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace drumo
