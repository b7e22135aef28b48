#include "updates/update_loop.h"

#include "runtime/task.h"
#include "updates/schedule.h"
#include "updates/updater.h"

namespace bv::updates {

namespace {

// Deadlines beyond what the clock can hold mean no time-out.
runtime::TimePoint deadline_after(runtime::Clock& clock, std::chrono::milliseconds delay) {
  const runtime::TimePoint now = clock.now();
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(runtime::TimePoint::max() - now);
  if (delay >= room) return runtime::TimePoint::max();
  return now + delay;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

}  // namespace

void run_updater_loop(const UpdaterLoopDeps& deps) {
  Updater& updater = *deps.updater;
  runtime::Clock& clock = *deps.clock;
  std::chrono::milliseconds delay = kFirstPass + random_part(kFirstPassSpreadMs);
  for (;;) {
    if (deps.stop && deps.stop->load()) return;
    const std::uint64_t next_run =
        saturating_add(updater.now_unix_ms(), static_cast<std::uint64_t>(delay.count()));
    {
      bv::MutexLock lock(updater.status_mutex);
      updater.status.next_run = next_run;
    }
    (void)updater.run_now.wait_until(clock, deadline_after(clock, delay));
    if (deps.stop && deps.stop->load()) return;
    try {
      delay = deps.run_pass();
    } catch (...) {
      // run_update_pass lets nothing out; should anything else fail here, the loop lives on and
      // tries again after the error delay.
      delay = next_delay(account::UpdaterError::other(runtime::detail::current_exception_text()));
      bv::MutexLock lock(updater.status_mutex);
      updater.status.running = false;
    }
  }
}

}  // namespace bv::updates
