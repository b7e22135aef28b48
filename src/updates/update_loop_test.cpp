/*
 * Runs run_updater_loop on a thread of its own, with a ManualClock that moves only when a test
 * advances it and a fixed wall clock. The fake pass counts passes, checks they never overlap, and
 * can block or throw once. The tests read status.next_run, advance the clock, or call
 * run_now.notify_one, then wait until the loop blocks on the clock again. stop() sets the flag
 * before notifying, so the loop ends its wait and returns.
 */
#include "updates/update_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/poll_testutil.h"
#include "base/temp_dir_testutil.h"
#include "updates/schedule.h"
#include "updates/updater.h"

namespace bv::updates {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The loop on a thread of its own with a fake pass, on a manual clock and a fixed wall clock.
class UpdateLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    updater_ = Updater::create(dir_.path()).value();
    // The wall clock is fixed at 1,700,000,000 s, so next_run is 1,700,000,000,000 ms plus the
    // delay.
    updater_->wall_clock = [this] { return wall_; };
  }
  void TearDown() override { stop(); }

  void start() {
    UpdaterLoopDeps deps;
    deps.updater = updater_.get();
    deps.clock = clock_;
    deps.stop = &stop_;
    deps.run_pass = [this] {
      // Passes never overlap.
      EXPECT_EQ(in_pass_.fetch_add(1), 0);
      ++passes_;
      if (pass_body_) pass_body_();
      in_pass_.fetch_sub(1);
      // exchange(false) makes the fault fire on one pass only.
      if (throw_next_.exchange(false)) throw std::runtime_error("pass fault");
      return next_delay_;
    };
    thread_ = std::thread([deps] { run_updater_loop(deps); });
  }
  void stop() {
    if (!thread_.joinable()) return;
    // The flag is set before the wake-up. The loop checks it right after its wait ends. Without
    // the notify, the manual clock would never end that wait.
    stop_ = true;
    updater_->run_now.notify_one();
    thread_.join();
  }
  // Waits (in real time, bounded) until the loop has published its wait and blocks on the clock.
  void wait_for_wait() {
    // One waiter on the clock means the loop has published next_run and is blocked in wait_until.
    ASSERT_TRUE(clock_->wait_for_waiters(1, bv::testutil::scaled(seconds(60))));
  }
  std::optional<std::uint64_t> next_run() {
    bv::MutexLock lock(updater_->status_mutex);
    return updater_->status.next_run;
  }
  bool poll(const std::function<bool()>& condition) { return bv::testutil::poll_until(condition); }

  bv::testutil::TempDir dir_;
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  std::chrono::system_clock::time_point wall_ =
      std::chrono::system_clock::time_point{} + seconds(1'700'000'000);
  std::unique_ptr<Updater> updater_;
  std::atomic<bool> stop_{false};
  std::atomic<int> passes_{0};
  std::atomic<int> in_pass_{0};
  std::atomic<bool> throw_next_{false};
  std::function<void()> pass_body_;
  // 21,600 s is 21,600,000 ms, the value test FirstPass expects in next_run after the first pass.
  milliseconds next_delay_ = seconds(21600);
  std::thread thread_;
};

TEST_F(UpdateLoop, FirstPassBetweenSixtyAndOneHundredTwentySeconds) {
  start();
  wait_for_wait();
  const auto planned = next_run();
  ASSERT_TRUE(planned);
  const std::uint64_t delay = *planned - 1'700'000'000'000u;
  EXPECT_GE(delay, 60'000u);
  EXPECT_LT(delay, 120'000u);

  // Advancing 1 ms short of the deadline must leave the loop waiting with no pass run. The last
  // millisecond then starts the pass.
  clock_->advance(milliseconds(delay - 1));
  wait_for_wait();
  EXPECT_EQ(passes_, 0);
  clock_->advance(milliseconds(1));
  ASSERT_TRUE(poll([&] { return passes_ == 1; }));
  // The next cycle publishes the pass's delay.
  wait_for_wait();
  EXPECT_EQ(next_run(), 1'700'000'000'000u + 21'600'000u);
}

TEST_F(UpdateLoop, RunNowDuringAWaitStartsAPassAtOnce) {
  start();
  wait_for_wait();
  updater_->run_now.notify_one();
  ASSERT_TRUE(poll([&] { return passes_ == 1; }));
  wait_for_wait();
  EXPECT_EQ(passes_, 1);
}

TEST_F(UpdateLoop, WakeUpsDuringAPassCollapseIntoOneExtraPass) {
  std::atomic<bool> release{false};
  pass_body_ = [&] {
    // passes_ is incremented before the body runs, so this blocks only the first pass. The three
    // wake-ups arrive while it is still inside that pass.
    if (passes_ == 1) {
      while (!release) std::this_thread::sleep_for(milliseconds(1));
    }
  };
  start();
  wait_for_wait();
  updater_->run_now.notify_one();
  ASSERT_TRUE(poll([&] { return passes_ == 1; }));
  for (int i = 0; i < 3; ++i) updater_->run_now.notify_one();
  release = true;
  // The stored wake-up ends the next wait at once: a second pass without any clock movement.
  ASSERT_TRUE(poll([&] { return passes_ == 2; }));
  wait_for_wait();
  EXPECT_EQ(passes_, 2);
  EXPECT_EQ(in_pass_, 0);
}

TEST_F(UpdateLoop, BeforeNineteenSeventyNextRunIsTheDelay) {
  // The wall clock is 10 s before 1970. next_run then equals the delay alone, for example 900 s
  // gives 900,000, so that time counts as 0 ms.
  wall_ = std::chrono::system_clock::time_point{} - seconds(10);
  next_delay_ = seconds(900);
  start();
  wait_for_wait();
  const auto first = next_run();
  ASSERT_TRUE(first);
  EXPECT_GE(*first, 60'000u);
  EXPECT_LT(*first, 120'000u);
  updater_->run_now.notify_one();
  ASSERT_TRUE(poll([&] { return passes_ == 1; }));
  wait_for_wait();
  EXPECT_EQ(next_run(), 900'000u);
}

TEST_F(UpdateLoop, SurvivesAPassThatThrows) {
  throw_next_ = true;
  start();
  wait_for_wait();
  updater_->run_now.notify_one();
  ASSERT_TRUE(poll([&] { return passes_ == 1; }));
  wait_for_wait();
  const auto planned = next_run();
  ASSERT_TRUE(planned);
  // After a throw, the loop takes the error delay, which must fall between 30 and 60 min, and
  // clears `running`. The later notify shows the loop still runs passes.
  EXPECT_GE(*planned - 1'700'000'000'000u, 1'800'000u);
  EXPECT_LT(*planned - 1'700'000'000'000u, 3'600'000u);
  {
    bv::MutexLock lock(updater_->status_mutex);
    EXPECT_FALSE(updater_->status.running);
  }
  updater_->run_now.notify_one();
  ASSERT_TRUE(poll([&] { return passes_ == 2; }));
}

}  // namespace
}  // namespace bv::updates
