/*
 * Keeps a running sum of the bytes that arrived within the last window and judges it against the
 * need. Callers pass cumulative totals, and Update queues only the growth. FallsShort changes
 * nothing: it replays the departures, oldest first.
 */
#include "internal/rss/low_speed_window.h"

#include <algorithm>

namespace drumo::rss {

bool LowSpeedWindow::Update(Clock::time_point now, int64_t received) {
  if (!started_) {
    started_ = true;
    start_ = now;
    total_ = received;
    return true;
  }
  if (received > total_) {
    if (!arrivals_.empty() && now - arrivals_.back().first < bucket_) {
      arrivals_.back().second += received - total_;
    } else {
      arrivals_.emplace_back(now, received - total_);
    }
    inWindow_ += received - total_;
    total_ = received;
  }
  // An arrival exactly one window old is already out: with 1000 ms, bytes dated 100 are gone at
  // 1100.
  while (!arrivals_.empty() && arrivals_.front().first <= now - window_) {
    inWindow_ -= arrivals_.front().second;
    arrivals_.pop_front();
  }
  return now < start_ + window_ || inWindow_ >= need_;
}

LowSpeedWindow::Clock::time_point LowSpeedWindow::FallsShort() const {
  const Clock::time_point firstEnd = start_ + window_;
  int64_t left = inWindow_;
  for (const auto& [at, bytes] : arrivals_) {
    if (left < need_) break;
    left -= bytes;
    if (left < need_) return std::max(firstEnd, at + window_);
  }
  return left < need_ ? firstEnd : Clock::time_point::max();
}

}  // namespace drumo::rss
