#include "runtime/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "base/poll_testutil.h"
#include "runtime/notify.h"

namespace bv::runtime {
namespace {

using namespace std::chrono_literals;

// Counts callback runs and lets the test wait (in real time, bounded) for a given count.
struct Counter {
  std::mutex m;
  std::condition_variable cv;
  int n = 0;
  void hit() {
    std::lock_guard l(m);
    ++n;
    cv.notify_all();
  }
  bool reaches(int want) {
    std::unique_lock l(m);
    return cv.wait_for(l, bv::testutil::scaled(60s), [&] { return n >= want; });
  }
  int value() {
    std::lock_guard l(m);
    return n;
  }
};

// Returns once the timer's wait, woken by the last advance(), has looked at the new time and
// gone back to sleep: an advance that must not fire it has then been seen and fired nothing.
void settle(ManualClock& clock) {
  ASSERT_TRUE(clock.wait_for_waiters(1, bv::testutil::scaled(60s)));
}

TEST(Timer, OneShotFiresWhenTheManualClockReachesItsDeadline) {
  auto clock = std::make_shared<ManualClock>();
  Executor ex;
  Counter fired;
  Timer t = run_after(ex, clock, 30s, [&] { fired.hit(); });
  ASSERT_TRUE(clock->wait_for_waiters(1, bv::testutil::scaled(60s)));
  clock->advance(29s);
  settle(*clock);
  EXPECT_EQ(fired.value(), 0);
  EXPECT_TRUE(t.active());
  clock->advance(1s);
  ASSERT_TRUE(fired.reaches(1));
  clock->advance(1h);
  ex.shutdown();  // waits for the timer's task, which ended with its one run
  EXPECT_EQ(fired.value(), 1);
  EXPECT_FALSE(t.active());
}

TEST(Timer, CancelledOrDroppedTimersNeverFire) {
  auto clock = std::make_shared<ManualClock>();
  Executor ex;
  Counter fired;
  Timer cancelled = run_after(ex, clock, 600s, [&] { fired.hit(); });
  {
    Timer dropped = run_after(ex, clock, 600s, [&] { fired.hit(); });
  }
  cancelled.cancel();
  EXPECT_FALSE(cancelled.active());
  clock->advance(1h);
  ex.shutdown();  // the timers' waits end at their cancellation
  EXPECT_EQ(fired.value(), 0);
}

TEST(Timer, PeriodicTicksEachPeriodSkipsMissedTicksAndSurvivesAThrow) {
  auto clock = std::make_shared<ManualClock>();
  Executor ex;
  Counter ticks;
  Timer t = run_every(ex, clock, 6h, [&] {
    ticks.hit();
    throw std::runtime_error("a failing pass");  // logged; the timer goes on
  });
  ASSERT_TRUE(clock->wait_for_waiters(1, bv::testutil::scaled(60s)));
  clock->advance(6h);
  ASSERT_TRUE(ticks.reaches(1));
  settle(*clock);
  clock->advance(5h);
  settle(*clock);
  EXPECT_EQ(ticks.value(), 1);
  clock->advance(1h);
  ASSERT_TRUE(ticks.reaches(2));
  // Three periods at once give one tick, not three.
  settle(*clock);
  clock->advance(18h);
  ASSERT_TRUE(ticks.reaches(3));
  settle(*clock);
  EXPECT_EQ(ticks.value(), 3);
  t.cancel();
  clock->advance(6h);
  ex.shutdown();  // the timer's wait ends at its cancellation
  EXPECT_EQ(ticks.value(), 3);
}

TEST(Timer, SleepForWaitsOnTheInjectedClock) {
  auto clock = std::make_shared<ManualClock>();
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    sleep_for(*clock, 6h);
    woke = true;
  });
  ASSERT_TRUE(clock->wait_for_waiters(1, bv::testutil::scaled(60s)));
  clock->advance(6h - 1s);
  settle(*clock);
  EXPECT_FALSE(woke.load());
  clock->advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke.load());
}

TEST(Notify, StoresAtMostOnePermit) {
  ManualClock clock;
  Notify n;
  n.notify_one();
  n.notify_one();
  EXPECT_TRUE(n.wait_for(clock, 0s));   // the stored permit
  EXPECT_FALSE(n.wait_for(clock, 0s));  // only one was kept
  n.notify_waiters();                   // nobody waits: stores nothing
  EXPECT_FALSE(n.wait_for(clock, 0s));
}

TEST(Notify, WakesOneWaiterWithoutStoringAPermitAndTimesOutOnTheClock) {
  auto clock = std::make_shared<ManualClock>();
  Notify n;
  std::atomic<int> woken{0};
  std::atomic<int> timed_out{0};
  auto waiter = [&] {
    if (n.wait_for(*clock, 10min)) {
      ++woken;
    } else {
      ++timed_out;
    }
  };
  std::thread a(waiter), b(waiter);
  ASSERT_TRUE(clock->wait_for_waiters(2, bv::testutil::scaled(60s)));
  n.notify_one();
  ASSERT_TRUE(bv::testutil::poll_until([&] { return woken.load() >= 1; }));
  ASSERT_TRUE(clock->wait_for_waiters(1, bv::testutil::scaled(60s)));
  clock->advance(10min);
  a.join();
  b.join();
  EXPECT_EQ(woken.load(), 1);
  EXPECT_EQ(timed_out.load(), 1);
  // The wake-up went to a waiter, so no permit is left.
  EXPECT_FALSE(n.wait_for(*clock, 0s));
}

TEST(Notify, NotifyWaitersWakesEveryone) {
  Notify n;
  std::atomic<int> woken{0};
  auto clock = std::make_shared<ManualClock>();
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      if (n.wait_for(*clock, 1h)) ++woken;
    });
  }
  ASSERT_TRUE(clock->wait_for_waiters(3, bv::testutil::scaled(60s)));
  n.notify_waiters();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken.load(), 3);
}

}  // namespace
}  // namespace bv::runtime
