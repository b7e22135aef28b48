#pragma once
// The one way the engine spreads independent items over a few threads of its own (the
// download's byte ranges, the verification's entries). Each thread makes its own context (an
// HTTP client, buffers), then takes the next item by index until none is left or an item has
// failed. The first error wins; items already running finish, no further item starts.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"
#include "lumaret/error.h"

namespace lumaret::detail {

// The first error of a run, shared by its workers.
class FirstError {
 public:
  void store(Error e) EXCLUDES(mutex_) {
    bv::MutexLock lock(mutex_);
    if (!error_) error_ = std::move(e);
  }
  [[nodiscard]] bool has_error() EXCLUDES(mutex_) {
    bv::MutexLock lock(mutex_);
    return error_.has_value();
  }
  // Hands the error over once; the slot is empty afterwards, so that a second take() can never
  // give a moved-from error.
  [[nodiscard]] std::optional<Error> take() EXCLUDES(mutex_) {
    bv::MutexLock lock(mutex_);
    return std::exchange(error_, std::nullopt);
  }

 private:
  bv::Mutex mutex_;
  std::optional<Error> error_ GUARDED_BY(mutex_);
};

// Runs items 0 to `items` - 1 on up to `max_workers` threads. `make_context()` runs once on each
// thread; `run(context, index)` returns nothing or the error that ends the run. `finish(context)`
// runs once on each thread after its last item, also when the run has failed, and may report an
// error of its own (kept only when it is the first). An exception in a worker ends the run as
// Io. When fewer threads than asked can be started, those that started do all the work; when
// none can, that is the error. Returns after every thread has ended.
template <class MakeContext, class Run, class Finish>
[[nodiscard]] Result<void> run_worker_pool(std::size_t items, std::size_t max_workers,
                                           MakeContext make_context, Run run, Finish finish) {
  std::atomic<std::size_t> next{0};
  FirstError first;
  auto work = [&] {
    try {
      auto context = make_context();
      while (true) {
        const std::size_t at = next.fetch_add(1);
        if (at >= items || first.has_error()) break;
        if (std::optional<Error> e = run(context, at)) {
          first.store(std::move(*e));
          break;
        }
      }
      if (std::optional<Error> e = finish(context)) first.store(std::move(*e));
    } catch (const std::exception& e) {
      first.store(Error::io(IoError::with_message(IoKind::Other, e.what())));
    }
  };
  {
    std::vector<std::jthread> workers;
    const std::size_t count = std::min(items, max_workers);
    for (std::size_t i = 0; i < count; ++i) {
      try {
        workers.emplace_back(work);
      } catch (const std::system_error& e) {
        if (workers.empty()) {
          return std::unexpected(Error::io(IoError::with_message(IoKind::Other, e.what())));
        }
        break;
      }
    }
  }
  if (auto e = first.take()) return std::unexpected(std::move(*e));
  return {};
}

template <class MakeContext, class Run>
[[nodiscard]] Result<void> run_worker_pool(std::size_t items, std::size_t max_workers,
                                           MakeContext make_context, Run run) {
  return run_worker_pool(items, max_workers, std::move(make_context), std::move(run),
                         [](auto&) -> std::optional<Error> { return std::nullopt; });
}

}  // namespace lumaret::detail
