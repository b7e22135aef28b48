#pragma once
// The injectable clock. Every timed wait of the runtime (timers, Notify::wait_until, sleep_for)
// goes through a Clock, so that tests drive 30 s, 600 s or 6 h delays with a ManualClock in
// milliseconds of real time.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/thread_annotations.h"

namespace bv::runtime {

using SteadyClock = std::chrono::steady_clock;
using TimePoint = SteadyClock::time_point;
using Duration = SteadyClock::duration;

class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual TimePoint now() const = 0;

  // Waits on `cv` (with `lock` held on entry and on return) until `pred()` is true or `deadline`
  // has passed on this clock. Returns pred() as last seen. Whoever makes `pred` true must do so
  // under the same mutex and then notify `cv`.
  virtual bool wait_until(bv::MutexLock& lock, std::condition_variable_any& cv, TimePoint deadline,
                          const std::function<bool()>& pred) = 0;
};

// The steady clock of the machine.
class RealClock final : public Clock {
 public:
  [[nodiscard]] TimePoint now() const override { return SteadyClock::now(); }
  bool wait_until(bv::MutexLock& lock, std::condition_variable_any& cv, TimePoint deadline,
                  const std::function<bool()>& pred) override;
};

// The process-wide real clock.
[[nodiscard]] std::shared_ptr<Clock> real_clock();

// A clock that moves only when a test calls advance(). Waits whose deadline is reached by an
// advance() wake up at once.
class ManualClock final : public Clock {
 public:
  // Starts at an arbitrary fixed point (not the epoch of the steady clock).
  ManualClock();
  [[nodiscard]] TimePoint now() const override;
  bool wait_until(bv::MutexLock& lock, std::condition_variable_any& cv, TimePoint deadline,
                  const std::function<bool()>& pred) override;

  // Moves the time forward and wakes every wait on this clock so it can look at the new time.
  void advance(Duration by);
  // Number of timed waits currently blocked on this clock.
  [[nodiscard]] std::size_t waiters() const;
  // Blocks (in real time, at most `limit`) until at least `n` timed waits are blocked on this
  // clock having looked at its latest time: a wait woken by advance() counts again only once it
  // has checked the new time and gone back to sleep. Returns false on time-out. Tests use it to
  // advance only once a timer is waiting, and to know, without a sleep, that an advance which
  // should change nothing has been seen and changed nothing.
  bool wait_for_waiters(std::size_t n, std::chrono::milliseconds limit) const;

 private:
  struct Waiter {
    std::condition_variable_any* cv;
    // The advance() count this waiter last checked its deadline against.
    std::uint64_t seen;
  };
  std::size_t settled_waiters() const REQUIRES(mutex_);

  // Lock order: a waiter's own mutex, then mutex_ (the waiter's mutex is the caller's, so the
  // order cannot be written as an annotation). now() takes no lock (a predicate may call it).
  mutable bv::Mutex mutex_;
  mutable std::condition_variable_any waiters_changed_;
  std::atomic<Duration::rep> now_;
  std::uint64_t advances_ GUARDED_BY(mutex_) = 0;
  std::vector<Waiter*> waiting_ GUARDED_BY(mutex_);
};

// Sleeps until `d` has passed on `clock`.
void sleep_for(Clock& clock, Duration d);

}  // namespace bv::runtime
