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

#include "runtime/clock.h"

namespace bv::runtime {

class Notify {
 public:
  void notify_one();
  void notify_waiters();

  // Waits for a notification (or consumes the stored permit).
  void wait();
  // Waits until notified or until `deadline` on `clock`; true when notified.
  bool wait_until(Clock& clock, TimePoint deadline);
  bool wait_for(Clock& clock, Duration d) { return wait_until(clock, clock.now() + d); }

 private:
  struct Waiter {
    bool notified = false;
  };
  std::mutex mutex_;
  std::condition_variable_any cv_;
  bool permit_ = false;
  std::deque<Waiter*> waiters_;
};

}  // namespace bv::runtime
