/*
 * Checks how the end of a context travels down the tree built from it. A cancel or a passed
 * deadline reaches descendants and runs their hooks, while a cancelled child leaves its parent
 * running. The error's mark type tells the two endings apart.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tessaro {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndHooks) {
  auto root = Context::background();
  auto child = Context::with_cancel(root);
  auto grandchild = Context::with_value(child, "k", 5);
  std::atomic<int> fired{0};
  grandchild->on_done([&] { ++fired; });
  EXPECT_FALSE(grandchild->done());
  root->cancel();
  EXPECT_TRUE(grandchild->done());
  EXPECT_EQ(grandchild->err()->text(), "context canceled");
  EXPECT_TRUE(grandchild->err()->is<CanceledMark>());
  EXPECT_EQ(fired.load(), 1);
  // A hook added after the end runs at once.
  grandchild->on_done([&] { ++fired; });
  EXPECT_EQ(fired.load(), 2);
  EXPECT_EQ(*grandchild->value<int>("k"), 5);
  EXPECT_EQ(grandchild->value<int>("other"), nullptr);
}

TEST(Context, CancellingAChildLeavesTheParent) {
  auto root = Context::background();
  auto child = Context::with_cancel(root);
  child->cancel();
  EXPECT_TRUE(child->done());
  EXPECT_FALSE(root->done());
}

TEST(Context, DeadlineFiresWithoutAWaiter) {
  auto ctx = Context::with_timeout(Context::background(), 30ms);
  auto child = Context::with_cancel(ctx);
  std::atomic<bool> fired{false};
  child->on_done([&] { fired = true; });
  // Polls for up to 500 times 10 ms, about 5 seconds, so a slow machine has time and a hook that
  // does not fire fails the test instead of hanging it.
  for (int i = 0; i < 500 && !fired; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(fired);
  EXPECT_EQ(child->err()->text(), "context deadline exceeded");
  EXPECT_TRUE(child->err()->is<DeadlineMark>());
  // A child's own later deadline never extends the parent's.
  auto later = Context::with_timeout(ctx, 1h);
  EXPECT_EQ(later->deadline(), ctx->deadline());
}

TEST(Context, SleepEndsEarlyOnCancel) {
  auto ctx = Context::with_cancel(Context::background());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    ctx->cancel();
  });
  auto r = sleep_for(ctx, 1h);
  // Joined before the assertion, because ASSERT returns from the test and destroying a joinable
  // thread ends the process.
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "context canceled");
  EXPECT_TRUE(sleep_for(Context::background(), 1ms).has_value());
}

}  // namespace
}  // namespace tessaro
