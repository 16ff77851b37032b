/*
 * Runs each scenario once for SIGINT and once for SIGTERM, raising real signals in the test
 * process. The fixture first installs a counting handler, so a test can tell whether a signal was
 * absorbed by the watch or reached the disposition that was there before. Together the tests
 * follow a capture from its start through release, repeated release and destruction to a new watch
 * that takes over.
 */
#include "internal/common/signal_watch.h"

#include <poll.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace drumo {
namespace {

std::atomic<int> g_previousHandlerCalls{0};
void previousHandler(int) { g_previousHandlerCalls.fetch_add(1); }

// The zero timeout makes poll report the present state without waiting, so a descriptor that is
// not ready fails the test instead of hanging it.
bool readable(int fd) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Installs previousHandler for sig for the test's duration, and puts the
// disposition found before back afterwards.
class SignalWatchTest : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    struct sigaction sa = {};
    sa.sa_handler = previousHandler;
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(GetParam(), &sa, &outer_), 0);
    // The counter is global and outlives each test, so it must start again from zero.
    g_previousHandlerCalls = 0;
  }
  void TearDown() override { sigaction(GetParam(), &outer_, nullptr); }

  // Passing no new action makes sigaction a pure query, so looking at the handler does not change
  // it.
  static void (*currentHandler(int sig))(int) {
    struct sigaction now = {};
    sigaction(sig, nullptr, &now);
    return now.sa_handler;
  }

  struct sigaction outer_ = {};
};

TEST_P(SignalWatchTest, FirstSignalCancelsFurtherOnesAreAbsorbed) {
  int sig = GetParam();
  auto ctx = Context::Background();
  SignalWatch watch(ctx);

  ASSERT_EQ(raise(sig), 0);
  EXPECT_TRUE(ctx->Cancelled());
  EXPECT_TRUE(readable(ctx->WaitFd()));

  // Both signals are raised whatever the parameter is, since one watch captures both. Without the
  // capture, the signal the fixture did not set up would meet its earlier disposition, which by
  // default ends the process.
  ASSERT_EQ(raise(SIGINT), 0);
  ASSERT_EQ(raise(SIGTERM), 0);
  EXPECT_TRUE(ctx->Cancelled());
  EXPECT_EQ(g_previousHandlerCalls, 0);
}

TEST_P(SignalWatchTest, ReleaseCancelsAndRestoresThePreviousHandler) {
  int sig = GetParam();
  auto ctx = Context::Background();
  SignalWatch watch(ctx);
  EXPECT_NE(currentHandler(sig), &previousHandler);
  EXPECT_FALSE(ctx->Cancelled());

  watch.Release();
  EXPECT_TRUE(ctx->Cancelled());
  EXPECT_EQ(currentHandler(sig), &previousHandler);
  ASSERT_EQ(raise(sig), 0);
  EXPECT_EQ(g_previousHandlerCalls, 1);

  // A second release, and the destructor's, leave the disposition alone.
  struct sigaction other = {};
  // SIG_IGN differs from both the watch's handler and previousHandler, so a second restore would
  // show.
  other.sa_handler = SIG_IGN;
  sigaction(sig, &other, nullptr);
  watch.Release();
  EXPECT_EQ(currentHandler(sig), SIG_IGN);
}

TEST_P(SignalWatchTest, DestructorRestoresThePreviousHandler) {
  int sig = GetParam();
  auto ctx = Context::Background();
  { SignalWatch watch(ctx); }
  EXPECT_TRUE(ctx->Cancelled());
  EXPECT_EQ(currentHandler(sig), &previousHandler);
}

TEST_P(SignalWatchTest, ReleaserWorksFromAnotherThreadAndOutlivesTheWatch) {
  int sig = GetParam();
  auto ctx = Context::Background();
  std::function<void()> release;
  {
    SignalWatch watch(ctx);
    release = watch.Releaser();
    // Two threads race for the release. Whichever loses must return only after the handlers are
    // restored, which is why the checks may follow the joins directly.
    std::thread a(release), b(release);
    a.join();
    b.join();
    EXPECT_TRUE(ctx->Cancelled());
    EXPECT_EQ(currentHandler(sig), &previousHandler);
  }
  release();
  EXPECT_EQ(currentHandler(sig), &previousHandler);

  // A watch started after the old capture was released captures again.
  auto next = Context::Background();
  SignalWatch watch(next);
  // The old capture's destructor clears the handler's target only if it still points to the old
  // context. Were it cleared regardless, the signal raised next would not cancel the new context.
  release = nullptr;  // drops the old capture while the new one is active
  ASSERT_EQ(raise(sig), 0);
  EXPECT_TRUE(next->Cancelled());
  EXPECT_EQ(g_previousHandlerCalls, 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, SignalWatchTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

}  // namespace
}  // namespace drumo
