#pragma once
// One-shot and periodic timers on an injected clock.
//
// A timer waits on a worker of the given executor and runs its callback there. The handle
// cancels the timer when it is destroyed. cancel() returns at once (it may be called from the
// callback itself): a callback that has not started by then never starts; one that is running
// finishes. An exception from a callback is written to standard error as one line; a periodic
// timer keeps running after it.
#include <atomic>
#include <functional>
#include <memory>

#include "runtime/clock.h"
#include "runtime/executor.h"

namespace bv::runtime {

class Timer {
 public:
  Timer() = default;
  ~Timer();
  Timer(Timer&&) noexcept = default;
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void cancel();
  // True while the timer can still fire (not cancelled, and a one-shot not yet run).
  [[nodiscard]] bool active() const;

  struct State;

 private:
  friend Timer run_after(Executor&, std::shared_ptr<Clock>, Duration, std::function<void()>);
  friend Timer run_every(Executor&, std::shared_ptr<Clock>, Duration, std::function<void()>);
  explicit Timer(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// Runs `fn` once, `delay` after now on `clock`.
[[nodiscard]] Timer run_after(Executor& executor, std::shared_ptr<Clock> clock, Duration delay,
                              std::function<void()> fn);
// Runs `fn` every `period` (first after one period). Ticks do not pile up: the next deadline is
// counted from the previous deadline, and a tick missed while the callback ran is skipped.
// Periods under 1 ms count as 1 ms.
[[nodiscard]] Timer run_every(Executor& executor, std::shared_ptr<Clock> clock, Duration period,
                              std::function<void()> fn);

}  // namespace bv::runtime
