#pragma once
// A task executor that grows on demand.
//
// spawn() never waits for a free worker: when no worker is idle, a new thread is started, so a
// task that blocks (on a lock held across a 30 s request, on a queued task's result) never keeps
// queued tasks from running. Idle workers retire after `idle_timeout` of real time.
//
// The same class serves as the blocking pool (see Runtime): that instance has a thread cap
// (`max_threads`, 512 by default); past the cap tasks queue until a worker is free. The cap only
// bounds runaway thread counts; ordinary use never reaches it.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "base/result.h"
#include "runtime/task.h"

namespace bv::runtime {

class Executor {
 public:
  struct Options {
    // Shown in diagnostics and as the threads' name prefix (at most 15 characters in all).
    std::string name = "bv-task";
    // 0: no cap (spawn never queues behind busy workers).
    std::size_t max_threads = 0;
    // Real time an idle worker waits for work before its thread ends.
    std::chrono::milliseconds idle_timeout{10000};
  };

  Executor();
  explicit Executor(Options options);
  // Stops accepting tasks, lets queued and running tasks finish, and joins every worker.
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs `f` on a worker thread. Its return value (T or Result<T>) reaches the handle as a
  // Result<T>; an exception becomes an error text. After shutdown() the handle holds
  // Error{"the executor has shut down"}. `f` must be movable; it is destroyed on the worker.
  template <class F>
  auto spawn(F&& f) -> TaskHandle<typename detail::TaskValue<std::invoke_result_t<F&>>::type> {
    using T = typename detail::TaskValue<std::invoke_result_t<F&>>::type;
    auto state = std::make_shared<detail::TaskState<T>>();
    auto refused =
        submit([state, fn = std::forward<F>(f)]() mutable { detail::run_into(fn, *state); });
    if (refused) state->set(std::unexpected(Error{*refused}));
    return TaskHandle<T>(std::move(state));
  }

  // Fire and forget. Returns false after shutdown(). An exception thrown by `job` is written to
  // standard error as one line and otherwise ignored.
  bool post(std::move_only_function<void()> job);

  // Stops accepting tasks; queued tasks still run. With `wait`, blocks until every worker has
  // ended (never when called from one of this executor's own workers: that would wait for
  // itself). Without, the workers end on their own once the queue is empty.
  void shutdown(bool wait = true);

  // For tests and diagnostics.
  [[nodiscard]] std::size_t thread_count() const;
  [[nodiscard]] std::size_t queued() const;

 private:
  // nullopt when queued, else why not ("the executor has shut down", or a thread start failure).
  std::optional<std::string> submit(std::move_only_function<void()> job);
  struct Shared;
  static void worker_loop_of(Shared& shared);

  std::shared_ptr<Shared> shared_;
};

}  // namespace bv::runtime
