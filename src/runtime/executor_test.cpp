/*
 * Tests Executor through the handles spawn() returns and through post(). They cover starting a
 * thread for each job beyond the idle workers, carrying values, errors and exceptions to the
 * handle, refusing work after shutdown, and shutting down from a task. They also cover draining
 * the queue on destruction, idle workers retiring, and queueing past a thread cap. Real-time
 * limits pass through bv::testutil::scaled.
 */
#include "runtime/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/poll_testutil.h"
#include "runtime/notify.h"

namespace bv::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Executor, QueuedTaskRunsWhileEveryWorkerBlocksOnItsLock) {
  // One task holds a lock across a long wait (as across a 30 s request) that only the last,
  // still-queued task ends; every task in between blocks on that lock. A fixed pool would
  // deadlock here.
  Executor ex;
  std::mutex held;
  Notify release;
  std::atomic<bool> locked{false};
  auto holder = ex.spawn([&] {
    std::lock_guard lock(held);
    locked = true;
    release.wait();
  });
  while (!locked.load()) std::this_thread::sleep_for(1ms);
  // The holder has the lock by now. Each of these 32 tasks then blocks in lock_guard on a worker
  // of its own, because submit() starts a thread whenever the queue outgrows the idle workers.
  std::atomic<int> through{0};
  std::vector<TaskHandle<void>> blocked;
  for (int i = 0; i < 32; ++i) {
    blocked.push_back(ex.spawn([&] {
      std::lock_guard lock(held);
      ++through;
    }));
  }
  // Can run only on a fresh thread, the 34th, since every earlier worker is blocked. It ends the
  // holder's wait, which releases the lock.
  auto last = ex.spawn([&] { release.notify_one(); });
  ASSERT_TRUE(last.wait_for(bv::testutil::scaled(60s)).has_value()) << "the queued task never ran";
  ASSERT_TRUE(holder.wait_for(bv::testutil::scaled(60s)).has_value());
  // Once the holder drops the lock, the blocked tasks pass it one at a time.
  for (auto& t : blocked) ASSERT_TRUE(t.wait_for(bv::testutil::scaled(60s)).has_value());
  EXPECT_EQ(through.load(), 32);
}

TEST(Executor, ResultsAndFailuresReachTheHandle) {
  Executor ex;
  EXPECT_EQ(ex.spawn([] { return 42; }).wait().value(), 42);
  EXPECT_EQ(ex.spawn([]() -> Result<int> { return fail("no sign-in", ErrorCode::other); })
                .wait()
                .error()
                .text,
            "no sign-in");
  EXPECT_TRUE(ex.spawn([] {}).wait());
  // Shows that a std::exception's text reaches the handle prefixed with "task failed: ", and that
  // any other thrown value gives "unknown exception".
  EXPECT_EQ(ex.spawn([]() -> int { throw std::runtime_error("boom"); }).wait().error().text,
            "task failed: boom");
  EXPECT_EQ(ex.spawn([] { throw 7; }).wait().error().text, "task failed: unknown exception");
  // A throwing fire-and-forget job ends nothing; the executor keeps working.
  EXPECT_TRUE(ex.post([] { throw std::runtime_error("ignored"); }));
  // Proves the worker survived the throwing post(): run_reporting caught the exception inside the
  // job.
  EXPECT_EQ(ex.spawn([] { return std::string("still here"); }).wait().value(), "still here");
}

TEST(Executor, RefusesWorkAfterShutdownAndShutsDownFromItsOwnTask) {
  Executor ex;
  auto inner = ex.spawn([&] {
    // Returns at once because current_executor on this worker equals the executor's Shared.
    // Waiting here would wait for this thread's own count to reach zero, which never happens.
    ex.shutdown();  // must not wait for itself
    return 1;
  });
  ASSERT_TRUE(inner.wait_for(bv::testutil::scaled(60s)).has_value());
  // submit() refuses the job, and spawn() stores its text in the handle as an error.
  EXPECT_EQ(ex.spawn([] { return 1; }).wait().error().text, "the executor has shut down");
  EXPECT_FALSE(ex.post([] {}));
}

TEST(Executor, ShutdownLetsQueuedTasksFinish) {
  std::atomic<int> ran{0};
  {
    Executor ex;
    for (int i = 0; i < 20; ++i) {
      (void)ex.post([&] {
        std::this_thread::sleep_for(1ms);
        ++ran;
      });
    }
  }  // destructor: shutdown and wait
  EXPECT_EQ(ran.load(), 20);
}

TEST(Executor, IdleWorkersRetire) {
  // With 20 ms, a worker whose wait times out on an empty queue ends and lowers the thread count.
  Executor ex(Executor::Options{.name = "t", .max_threads = 0, .idle_timeout = 20ms});
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < 4; ++i) tasks.push_back(ex.spawn([] { std::this_thread::sleep_for(5ms); }));
  for (auto& t : tasks) (void)t.wait();
  bv::testutil::poll_until([&] { return ex.thread_count() == 0; });
  EXPECT_EQ(ex.thread_count(), 0u);
  // The queue holds 1 job and no worker is idle, so submit() starts a new thread.
  EXPECT_EQ(ex.spawn([] { return 3; }).wait().value(), 3);  // and a new one starts on demand
}

TEST(Executor, ACappedPoolQueuesBeyondItsCap) {
  Executor ex(Executor::Options{.name = "b", .max_threads = 2});
  Notify go;
  std::atomic<int> started{0};
  std::vector<TaskHandle<void>> tasks;
  for (int i = 0; i < 2; ++i) {
    tasks.push_back(ex.spawn([&] {
      ++started;
      go.wait();
    }));
  }
  // Two threads meet max_threads 2, so no thread starts. Both workers are busy, so this job stays
  // queued.
  auto third = ex.spawn([&] { ++started; });
  while (started.load() < 2) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ex.thread_count(), 2u);
  EXPECT_FALSE(third.wait_for(20ms).has_value());
  // Frees both workers, and whichever returns to the loop first takes the third job.
  go.notify_waiters();
  EXPECT_TRUE(third.wait_for(bv::testutil::scaled(60s)).has_value());
}

}  // namespace
}  // namespace bv::runtime
