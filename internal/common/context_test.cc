#include "internal/common/context.h"

#include <poll.h>

#include <chrono>

#include <gtest/gtest.h>

namespace drumo {
namespace {

using namespace std::chrono_literals;

bool readable(const Context& ctx, std::chrono::milliseconds wait) {
  pollfd fd{ctx.WaitFd(), POLLIN, 0};
  return poll(&fd, 1, static_cast<int>(wait.count())) == 1;
}

// A context with a deadline cancels itself at it, waking a waiter; Cancel()
// ends it earlier. Either way its error is the cancellation's.
TEST(ContextTest, DeadlineCancelsByItself) {
  auto ctx = Context::WithTimeout(300ms);
  ASSERT_TRUE(ctx->Deadline().has_value());
  EXPECT_FALSE(ctx->Cancelled());
  EXPECT_TRUE(ctx->Err());
  auto start = Context::Clock::now();
  EXPECT_TRUE(readable(*ctx, 10s));
  EXPECT_GE(Context::Clock::now() - start, 250ms);
  EXPECT_TRUE(ctx->Cancelled());
  EXPECT_EQ(ctx->Err().error().message, kContextCanceled);

  auto early = Context::WithTimeout(1h);
  EXPECT_FALSE(readable(*early, 0ms));
  early->Cancel();
  EXPECT_TRUE(early->Cancelled());
  EXPECT_TRUE(readable(*early, 1s));

  auto background = Context::Background();
  EXPECT_FALSE(background->Deadline().has_value());
  EXPECT_FALSE(readable(*background, 0ms));
  background->Cancel();
  EXPECT_TRUE(readable(*background, 1s));
}

}  // namespace
}  // namespace drumo
