/*
 * Runs MainQueue against a private GMainContext per test, with the test thread acting as the main
 * thread: it iterates the context through pump_until. The tests check order and thread, that
 * post() does not wait for iteration, that a throwing closure is isolated, and that shutdown()
 * drops queued closures and refuses later posts.
 */
#include "runtime/main_queue.h"
#include "base/poll_testutil.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace bv::runtime {
namespace {

using namespace std::chrono_literals;

class MainQueueTest : public ::testing::Test {
 protected:
  // A fresh context keeps these idle sources off the default one. MainQueue takes its own
  // reference, so TearDown drops only the test's reference.
  void SetUp() override { context_ = g_main_context_new(); }
  void TearDown() override { g_main_context_unref(context_); }

  // Iterates the context on this thread (the "main thread") until `done` or 10 s.
  template <class Pred>
  bool pump_until(Pred done) {
    auto limit = std::chrono::steady_clock::now() + bv::testutil::scaled(60s);
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      // FALSE makes the iteration non-blocking. It runs MainQueue::dispatch when its idle source
      // is ready, and the sleep keeps the loop from spinning.
      g_main_context_iteration(context_, FALSE);
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  GMainContext* context_ = nullptr;
};

TEST_F(MainQueueTest, PostsFromOtherThreadsRunOnTheContextThreadInOrder) {
  MainQueue queue(context_);
  const auto main_id = std::this_thread::get_id();
  // Needs no lock, since only closures run by pump_until on this thread touch it.
  std::vector<int> order;  // touched only on the main thread
  std::atomic<int> off_main{0};
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(queue.post([&, i] {
        if (std::this_thread::get_id() != main_id) ++off_main;
        order.push_back(i);
      }));
    }
  });
  // Joining first means all 100 posts precede any dispatch. dispatch swaps the whole queue into
  // one batch and runs it front to back.
  poster.join();
  ASSERT_TRUE(pump_until([&] { return order.size() == 100; }));
  for (int i = 0; i < 100; ++i) ASSERT_EQ(order[i], i);
  EXPECT_EQ(off_main.load(), 0);
}

TEST_F(MainQueueTest, PostNeverWaitsForTheMainThread) {
  MainQueue queue(context_);
  // Nobody iterates the context: posting still returns at once.
  bool ran = false;
  // post() only queues the closure and attaches an idle source. Nothing runs until the context is
  // iterated.
  ASSERT_TRUE(queue.post([&] { ran = true; }));
  EXPECT_FALSE(ran);
  ASSERT_TRUE(pump_until([&] { return ran; }));
}

TEST_F(MainQueueTest, AThrowingClosureEndsNothing) {
  MainQueue queue(context_);
  bool after = false;
  // run_reporting catches the throw, so dispatch goes on to the next closure in its batch.
  ASSERT_TRUE(queue.post([] { throw std::runtime_error("window gone"); }));
  ASSERT_TRUE(queue.post([&] { after = true; }));
  ASSERT_TRUE(pump_until([&] { return after; }));
}

TEST_F(MainQueueTest, PostAfterShutdownFailsAndQueuedClosuresAreDropped) {
  MainQueue queue(context_);
  auto token = std::make_shared<int>(0);
  bool ran = false;
  ASSERT_TRUE(queue.post([&ran, token] { ran = true; }));
  queue.shutdown();
  // shutdown() swaps the queue into a local deque that is destroyed when it returns. That releases
  // the closure's copy of `token` without running it.
  EXPECT_EQ(token.use_count(), 1) << "the dropped closure still holds its captures";
  auto r = queue.post([&] { ran = true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "the main thread has shut down");
  // The idle source attached by the first post stays on the context. Its dispatch finds the queue
  // closed and empty, and removes itself.
  for (int i = 0; i < 5; ++i) g_main_context_iteration(context_, FALSE);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace bv::runtime
