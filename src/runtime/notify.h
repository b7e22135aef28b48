#pragma once
// A notification that stores at most one wake-up.
//
// notify_one() wakes one waiting thread; when nobody waits it stores a single permit (further
// notify_one() calls do not add more), and the next wait consumes it and returns at once.
// notify_waiters() wakes every thread waiting right now and stores nothing.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>

#include "base/thread_annotations.h"
#include "runtime/clock.h"

namespace bv::runtime {

class Notify {
 public:
  void notify_one() EXCLUDES(mutex_);
  void notify_waiters() EXCLUDES(mutex_);

  // Waits for a notification (or consumes the stored permit).
  void wait() EXCLUDES(mutex_);
  // Waits until notified or until `deadline` on `clock`; true when notified.
  bool wait_until(Clock& clock, TimePoint deadline) EXCLUDES(mutex_);
  bool wait_for(Clock& clock, Duration d) { return wait_until(clock, clock.now() + d); }

 private:
  struct Waiter {
    bool notified = false;
  };
  bv::Mutex mutex_;
  std::condition_variable_any cv_;
  bool permit_ GUARDED_BY(mutex_) = false;
  std::deque<Waiter*> waiters_ GUARDED_BY(mutex_);
};

}  // namespace bv::runtime
