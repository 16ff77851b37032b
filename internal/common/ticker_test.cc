/*
 * Runs Ticker against the real monotonic clock, polling its descriptor to see whether a tick is
 * pending and calling Take to clear it.
 */
#include "internal/common/ticker.h"

#include <poll.h>
#include <time.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace drumo {
namespace {

using namespace std::chrono_literals;

// Leaves the tick pending, since poll does not read the descriptor. A timeout of 0 looks without
// waiting.
bool waitTick(const Ticker& t, int timeoutMs) {
  pollfd p = {t.Fd(), POLLIN, 0};
  return poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN);
}

int64_t monotonicNanos() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

constexpr int64_t kInterval = 200'000'000;  // 200 ms

TEST(Ticker, NoTickBeforeTheFirstInterval) {
  auto ticker = Ticker::Start(kInterval);
  ASSERT_TRUE(ticker) << ticker.error().message;
  EXPECT_FALSE(waitTick(**ticker, 0));
  EXPECT_TRUE(waitTick(**ticker, 10000));
}

TEST(Ticker, HoldsAtMostOnePendingTickAndDropsMissedOnes) {
  // The ticker's T0 lies between these two readings.
  int64_t t0Before = monotonicNanos();
  auto ticker = Ticker::Start(kInterval);
  int64_t t0After = monotonicNanos();
  ASSERT_TRUE(ticker) << ticker.error().message;
  // Sleeps 700 ms, so the ticks at 200, 400 and 600 ms have passed and the next, at 800 ms, is
  // still 100 ms away.
  std::this_thread::sleep_for(std::chrono::nanoseconds(3 * kInterval + kInterval / 2));

  ASSERT_TRUE(waitTick(**ticker, 0));
  (*ticker)->Take();
  int64_t taken = monotonicNanos();
  EXPECT_FALSE(waitTick(**ticker, 0)) << "missed ticks must not be made up";

  // The next tick is the first time of the series after the take.
  ASSERT_TRUE(waitTick(**ticker, 10000));
  int64_t next = monotonicNanos();
  // With 700 ms elapsed, k = 700 / 200 + 1 = 4. Taking t0After here and t0Before below errs on the
  // early side both times, so time spent in Start cannot fail the check.
  int64_t k = (taken - t0After) / kInterval + 1;
  EXPECT_GE(next, t0Before + k * kInterval);
}

TEST(Ticker, TakeWithoutAPendingTickDoesNotBlock) {
  // The first tick is a minute away, so a read that blocked would hold the test that long.
  auto ticker = Ticker::Start(60'000'000'000);
  ASSERT_TRUE(ticker) << ticker.error().message;
  (*ticker)->Take();
  EXPECT_FALSE(waitTick(**ticker, 0));
}

TEST(Ticker, AcceptsTheLargestInterval) {
  // Splits into 9223372036 s and 854775807 ns; an overflow could show up as an error or an
  // immediate tick.
  auto ticker = Ticker::Start(INT64_MAX);
  ASSERT_TRUE(ticker) << ticker.error().message;
  EXPECT_FALSE(waitTick(**ticker, 0));
}

}  // namespace
}  // namespace drumo
