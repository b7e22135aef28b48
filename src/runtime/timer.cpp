/*
 * Each timer is one task on the executor. The task blocks on the injected clock until its deadline
 * or until the shared State is cancelled, then runs the callback through run_reporting. Handle and
 * task share State, so a dropped handle leaves only the cancel flag behind.
 */
#include "runtime/timer.h"

#include <algorithm>

#include "base/thread_annotations.h"
#include "runtime/run_reporting.h"

namespace bv::runtime {

struct Timer::State {
  bv::Mutex mutex;
  std::condition_variable_any cv;
  bool cancelled GUARDED_BY(mutex) = false;
  bool done GUARDED_BY(mutex) = false;
};

namespace {
void run_callback(const std::function<void()>& fn) { detail::run_reporting(fn, "timer task"); }
}  // namespace

Timer::~Timer() { cancel(); }

Timer& Timer::operator=(Timer&& other) noexcept {
  if (this != &other) {
    // The timer this handle held is cancelled before the other's state replaces it; otherwise it
    // would keep running with no handle.
    cancel();
    state_ = std::move(other.state_);
  }
  return *this;
}

void Timer::cancel() {
  if (!state_) return;
  {
    bv::MutexLock lock(state_->mutex);
    state_->cancelled = true;
  }
  // The notify wakes the task's clock wait, so it sees cancelled and returns without running the
  // callback.
  state_->cv.notify_all();
}

bool Timer::active() const {
  if (!state_) return false;
  bv::MutexLock lock(state_->mutex);
  return !state_->cancelled && !state_->done;
}

Timer run_after(Executor& executor, std::shared_ptr<Clock> clock, Duration delay,
                std::function<void()> fn) {
  auto state = std::make_shared<Timer::State>();
  TimePoint deadline = clock->now() + delay;
  bool queued = executor.post([state, clock, deadline, fn = std::move(fn)] {
    {
      bv::MutexLock lock(state->mutex);
      clock->wait_until(lock, state->cv, deadline,
                        [&]() REQUIRES(state->mutex) { return state->cancelled; });
      // Cancelled and done are settled under one lock, so a cancel that arrives after this point
      // lets the callback run.
      if (state->cancelled) return;
      state->done = true;
    }
    run_callback(fn);
  });
  // A task the executor refused will never run, so the timer is marked done and active() reports
  // false.
  if (!queued) {
    bv::MutexLock lock(state->mutex);
    state->done = true;
  }
  return Timer(state);
}

Timer run_every(Executor& executor, std::shared_ptr<Clock> clock, Duration period,
                std::function<void()> fn) {
  // A zero or negative period would spin; the shortest period is one millisecond.
  period = std::max<Duration>(period, std::chrono::milliseconds(1));
  auto state = std::make_shared<Timer::State>();
  TimePoint first = clock->now() + period;
  bool queued = executor.post([state, clock, period, first, fn = std::move(fn)] {
    TimePoint deadline = first;
    for (;;) {
      {
        bv::MutexLock lock(state->mutex);
        clock->wait_until(lock, state->cv, deadline,
                          [&]() REQUIRES(state->mutex) { return state->cancelled; });
        if (state->cancelled) return;
      }
      run_callback(fn);
      TimePoint now = clock->now();
      deadline += period;
      if (deadline <= now) {
        // This skips to the first period boundary after now. Example with a 6h period: deadline
        // 12h and the callback ending at 30h give 18h, which is 30h or earlier. Then (12h/6h + 1)
        // × 6h = 18h more gives 36h. With now equal to deadline, one more period is added.
        deadline += ((now - deadline) / period + 1) * period;
      }
    }
  });
  if (!queued) {
    bv::MutexLock lock(state->mutex);
    state->done = true;
  }
  return Timer(state);
}

}  // namespace bv::runtime
