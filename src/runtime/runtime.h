#pragma once
// The program's runtime in one place: the clock, the task executor, the blocking pool and the
// main-thread queue. Created once at start-up and shared by the subsystems.
#include <memory>

#include "runtime/clock.h"
#include "runtime/executor.h"
#include "runtime/main_queue.h"
#include "runtime/notify.h"
#include "runtime/timer.h"

namespace bv::runtime {

struct Runtime {
  // `clock` nullptr: the real clock. `main_context` nullptr: GLib's default main context.
  explicit Runtime(std::shared_ptr<Clock> clock = nullptr, GMainContext* main_context = nullptr);
  ~Runtime();

  std::shared_ptr<Clock> clock;
  Executor tasks;     // grows on demand, no cap: async commands, long-lived loops, timers
  Executor blocking;  // library operations, install jobs, key opening (capped at 512 threads)
  MainQueue main;
};

}  // namespace bv::runtime
