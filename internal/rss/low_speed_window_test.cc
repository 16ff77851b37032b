/*
 * Drives LowSpeedWindow through scripted wake-ups on an invented clock, so no test has to sleep.
 * One test checks Update's answer at each step. The other checks that FallsShort names the very
 * millisecond at which Update turns false.
 */
#include "internal/rss/low_speed_window.h"

#include <gtest/gtest.h>

#include <vector>

namespace drumo::rss {
namespace {

using std::chrono::milliseconds;
using Clock = LowSpeedWindow::Clock;

// A moment on the test's clock, ms after an arbitrary origin.
Clock::time_point at(int64_t ms) { return Clock::time_point{} + std::chrono::hours(1) + milliseconds(ms); }

struct Step {
  int64_t ms;        // when the wake-up comes
  int64_t received;  // bytes received in all by then
  bool holds;        // what Update answers
};

// A 1 s window that needs 100 bytes.
TEST(LowSpeedWindowTest, EverySpanOfTheWindowMustBringEnough) {
  // In the trickle case the window holds four arrivals of 40 bytes, 160 in all, from 1200 on. In
  // the last case a bucket is 1000 / 64 = 15 ms, so the arrivals at 100 and 110 merge into 100
  // bytes dated 100, and all of them leave at 1100.
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"the first span is given in full, even silent",
       {{0, 0, true}, {999, 0, true}, {1000, 0, false}}},
      {"enough in the first span carries it",
       {{0, 0, true}, {500, 100, true}, {1400, 100, true}, {1500, 100, false}}},
      {"headers sent before the start count for nothing",
       {{0, 5000, true}, {999, 5000, true}, {1000, 5000, false}}},
      {"a steady trickle holds for ever",
       {{0, 0, true}, {300, 40, true}, {600, 80, true}, {900, 120, true}, {1200, 160, true}, {1500, 200, true},
        {1800, 240, true}, {2100, 280, true}}},
      {"a burst, then silence: it fails when the burst leaves the window",
       {{0, 0, true}, {100, 10000, true}, {1099, 10000, true}, {1100, 10000, false}}},
      {"too little over a later span fails though the total is large",
       {{0, 0, true}, {200, 100000, true}, {1100, 100050, true}, {1200, 100050, false}}},
      {"arrivals within one bucket are dated at the first of them",
       {{0, 0, true}, {100, 50, true}, {110, 100, true}, {1099, 100, true}, {1100, 100, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LowSpeedWindow w(milliseconds(1000), 100);
    for (const Step& s : c.steps) {
      EXPECT_EQ(w.Update(at(s.ms), s.received), s.holds) << "at " << s.ms << " ms";
    }
  }
}

// FallsShort names the first moment an Update without new bytes fails.
TEST(LowSpeedWindowTest, FallsShortIsTheMomentUpdateFails) {
  // With two arrivals of 60 bytes, losing the first leaves 60 of the 100 needed, hence 200 + 1000
  // = 1200. In the last case losing the first 60 still leaves 440, so the limit waits for the
  // bytes of 1100 to leave, at 2100.
  const struct {
    const char* name;
    std::vector<Step> before;
    int64_t fallsShortMs;  // -1: never
  } cases[] = {
      {"silent from the start", {{0, 0, true}}, 1000},
      {"enough early: when those bytes leave the window", {{0, 0, true}, {300, 150, true}}, 1300},
      {"two arrivals: when the window holds too little of them",
       {{0, 0, true}, {200, 60, true}, {700, 120, true}},
       1200},
      {"more than enough twice over, late", {{0, 0, true}, {200, 60, true}, {1100, 500, true}}, 2100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LowSpeedWindow w(milliseconds(1000), 100);
    int64_t received = 0;
    for (const Step& s : c.before) {
      ASSERT_EQ(w.Update(at(s.ms), s.received), s.holds);
      // The last total is kept so that the Updates below report no new bytes.
      received = s.received;
    }
    Clock::time_point when = w.FallsShort();
    ASSERT_EQ(when, at(c.fallsShortMs));
    // Update alters the window, so the check one millisecond early runs on a copy and the failing
    // one starts from the same state.
    LowSpeedWindow probe = w;
    EXPECT_TRUE(probe.Update(when - milliseconds(1), received));
    EXPECT_FALSE(w.Update(when, received));
  }
}

}  // namespace
}  // namespace drumo::rss
