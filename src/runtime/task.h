#pragma once
// The result of a spawned task, for whoever awaits it.
//
// A task's body is plain blocking code. Whatever it returns (T, or Result<T>) reaches the handle
// as a Result<T>; an exception thrown by the body is caught at the task boundary and becomes
// Error{"task failed: " + what()} (or "task failed: unknown exception"). Dropping a handle
// detaches the task: it still runs to its end.
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/result.h"
#include "base/thread_annotations.h"

namespace bv::runtime {

namespace detail {

template <class T>
struct TaskState {
  bv::Mutex mutex;
  std::condition_variable_any cv;
  std::optional<Result<T>> result GUARDED_BY(mutex);

  void set(Result<T> r) EXCLUDES(mutex) {
    {
      bv::MutexLock lock(mutex);
      result.emplace(std::move(r));
    }
    cv.notify_all();
  }
};

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {
  using Value = T;
};

// Result<T> for a body returning T or Result<T>.
template <class R>
struct TaskValue {
  using type = R;
};
template <class T>
struct TaskValue<Result<T>> {
  using type = T;
};

// Text of the exception in flight; called only inside a catch block.
std::string current_exception_text();

}  // namespace detail

template <class T>
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  [[nodiscard]] bool valid() const { return state_ != nullptr; }

  // Blocks until the task has ended and returns its result (a copy; may be called again).
  [[nodiscard]] Result<T> wait() const {
    bv::MutexLock lock(state_->mutex);
    state_->cv.wait(lock, [&]() REQUIRES(state_->mutex) { return state_->result.has_value(); });
    return *state_->result;
  }

  // Waits at most `limit` of real time; nullopt when the task has not ended by then.
  // (For tests and shutdown; program timing goes through a Clock.)
  template <class Rep, class Period>
  [[nodiscard]] std::optional<Result<T>> wait_for(std::chrono::duration<Rep, Period> limit) const {
    bv::MutexLock lock(state_->mutex);
    if (!state_->cv.wait_for(
            lock, limit, [&]() REQUIRES(state_->mutex) { return state_->result.has_value(); })) {
      return std::nullopt;
    }
    return *state_->result;
  }

  [[nodiscard]] bool done() const {
    bv::MutexLock lock(state_->mutex);
    return state_->result.has_value();
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

namespace detail {

// Runs `f` and stores what it returns, or the text of what it throws, into `state`.
template <class F, class T>
void run_into(F& f, TaskState<T>& state) noexcept {
  using R = std::invoke_result_t<F&>;
  try {
    if constexpr (std::is_void_v<R>) {
      f();
      state.set(Result<void>{});
    } else {
      state.set(Result<T>(f()));
    }
  } catch (...) {
    state.set(std::unexpected(Error{current_exception_text()}));
  }
}

}  // namespace detail

}  // namespace bv::runtime
