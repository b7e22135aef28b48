#pragma once
// The main-thread queue: other threads post closures to the GLib main context that the main
// thread iterates (the GTK main loop). post() never waits for the closure to run.
#include <functional>
#include <memory>

#include "base/result.h"

using GMainContext = struct _GMainContext;

namespace bv::runtime {

inline constexpr const char* kMainThreadShutDown = "the main thread has shut down";

class MainQueue {
 public:
  // `context` is the main thread's context (nullptr: the global default context). Referenced.
  explicit MainQueue(GMainContext* context = nullptr);
  // Shuts down.
  ~MainQueue();
  MainQueue(const MainQueue&) = delete;
  MainQueue& operator=(const MainQueue&) = delete;

  // Queues `fn` to run on the context's thread, in posting order. After shutdown() fails with
  // kMainThreadShutDown. An exception thrown by `fn` is written to standard error as one line.
  [[nodiscard]] Result<void> post(std::move_only_function<void()> fn);

  // Later posts fail; closures queued but not yet run are dropped without running.
  void shutdown();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;

 public:
  // GLib source callback; internal.
  static int dispatch(void* data);
};

}  // namespace bv::runtime
