/*
 * Builds the runtime's parts, using the real clock when none is given. It shuts down the main
 * queue first, then the task executor, then the blocking pool.
 */
#include "runtime/runtime.h"

namespace bv::runtime {

Runtime::Runtime(std::shared_ptr<Clock> clock_in, GMainContext* main_context)
    : clock(clock_in ? std::move(clock_in) : real_clock()),
      tasks(Executor::Options{.name = "bv-task", .max_threads = 0}),
      blocking(Executor::Options{.name = "bv-blocking", .max_threads = 512}),
      main(main_context) {}

Runtime::~Runtime() {
  main.shutdown();
  tasks.shutdown();
  blocking.shutdown();
}

}  // namespace bv::runtime
