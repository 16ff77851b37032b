// The low-speed limit of an HTTP exchange: from the moment the request is on
// its way, every span of the window must bring at least `need` bytes.
//
// What arrives is noted at the wake-up that finds it, in buckets of a 64th of
// the window, each dated at its first arrival: bytes then leave the window a
// little early, never late, so a server that sends too little over any span
// of the window always fails. The caller supplies the time, so the rule can
// be checked on a clock of the test's own. Used by one thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

namespace drumo::rss {

class LowSpeedWindow {
 public:
  using Clock = std::chrono::steady_clock;

  LowSpeedWindow(std::chrono::milliseconds window, int64_t need)
      : window_(window), bucket_(window / 64), need_(need) {}

  /// Notes that received bytes in all had arrived by now; false once the
  /// span of the window that ends now brought too little.
  bool Update(Clock::time_point now, int64_t received);

  /// When the window falls short if nothing more arrives: after a true
  /// Update, always later than its now.
  Clock::time_point FallsShort() const;

 private:
  const std::chrono::milliseconds window_;
  const std::chrono::milliseconds bucket_;
  const int64_t need_;
  bool started_ = false;
  Clock::time_point start_;  // of the first span, at the first Update
  int64_t total_ = 0;        // received by the last Update
  int64_t inWindow_ = 0;     // the sum of arrivals_
  std::deque<std::pair<Clock::time_point, int64_t>> arrivals_;
};

}  // namespace drumo::rss
