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

// A child is cancelled by its parent, waking its waiters, but cancelling it
// leaves the parent alone; a child with a timeout keeps the earlier of its
// own deadline and its parent's.
TEST(ContextTest, ChildFollowsItsParent) {
  auto parent = Context::Background();
  auto child = Context::WithCancel(*parent);
  auto sibling = Context::WithCancel(*parent);
  EXPECT_FALSE(child->Deadline().has_value());
  child->Cancel();
  EXPECT_TRUE(readable(*child, 1s));
  EXPECT_FALSE(readable(*parent, 0ms));
  EXPECT_FALSE(sibling->Cancelled());
  EXPECT_FALSE(readable(*sibling, 0ms));
  parent->Cancel();
  EXPECT_TRUE(sibling->Cancelled());
  EXPECT_TRUE(readable(*sibling, 1s));
  EXPECT_EQ(sibling->Err().error().message, kContextCanceled);

  auto bounded = Context::WithTimeout(300ms);
  auto longer = Context::WithTimeout(*bounded, 1h);
  auto start = Context::Clock::now();
  EXPECT_EQ(longer->Deadline(), bounded->Deadline());
  EXPECT_TRUE(readable(*longer, 10s));
  EXPECT_GE(Context::Clock::now() - start, 250ms);

  auto open = Context::Background();
  auto shorter = Context::WithTimeout(*open, 200ms);
  EXPECT_TRUE(readable(*shorter, 10s));
  EXPECT_TRUE(shorter->Cancelled());
  EXPECT_FALSE(open->Cancelled());
}

}  // namespace
}  // namespace drumo
