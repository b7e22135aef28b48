#include "runtime/clock.h"

#include <algorithm>

namespace bv::runtime {

bool RealClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                           TimePoint deadline, const std::function<bool()>& pred) {
  return cv.wait_until(lock, deadline, pred);
}

std::shared_ptr<Clock> real_clock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

// Far from the steady clock's epoch, so that "now minus 6 h" is still a valid time point.
ManualClock::ManualClock()
    : now_(std::chrono::duration_cast<Duration>(std::chrono::hours(1000)).count()) {}

TimePoint ManualClock::now() const { return TimePoint(Duration(now_.load())); }

namespace {
// Both the waiter's lock and the clock's mutex, released and retaken together by the condition
// variable, so that neither a notify of the waiter's own state nor an advance() can slip in
// between the check of the predicate and the start of the wait.
struct BothLocks {
  std::unique_lock<std::mutex>& own;
  std::mutex& clock;
  void lock() {
    own.lock();
    clock.lock();
  }
  void unlock() {
    clock.unlock();
    own.unlock();
  }
};
}  // namespace

bool ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv,
                             TimePoint deadline, const std::function<bool()>& pred) {
  mutex_.lock();
  Waiter self{&cv, advances_};
  waiting_.push_back(&self);
  BothLocks both{lock, mutex_};
  bool result = false;
  for (;;) {
    if (pred()) {
      result = true;
      break;
    }
    if (now() >= deadline) break;
    // Seen under mutex_, which cv.wait releases only once this waiter sleeps.
    self.seen = advances_;
    waiters_changed_.notify_all();
    cv.wait(both);
  }
  waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &self));
  waiters_changed_.notify_all();
  mutex_.unlock();
  return result;
}

void ManualClock::advance(Duration by) {
  std::lock_guard guard(mutex_);
  now_.fetch_add(by.count());
  ++advances_;
  for (Waiter* w : waiting_) w->cv->notify_all();
}

std::size_t ManualClock::waiters() const {
  std::lock_guard guard(mutex_);
  return waiting_.size();
}

std::size_t ManualClock::settled_waiters() const {
  return static_cast<std::size_t>(std::count_if(
      waiting_.begin(), waiting_.end(), [&](const Waiter* w) { return w->seen == advances_; }));
}

bool ManualClock::wait_for_waiters(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return waiters_changed_.wait_for(lock, limit, [&] { return settled_waiters() >= n; });
}

void sleep_for(Clock& clock, Duration d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  clock.wait_until(lock, cv, clock.now() + d, [] { return false; });
}

}  // namespace bv::runtime
