#include "runtime/main_queue.h"

#include <glib.h>

#include <deque>
#include <mutex>

#include "runtime/run_reporting.h"

namespace bv::runtime {

struct MainQueue::Shared {
  std::mutex mutex;
  GMainContext* context = nullptr;
  std::deque<std::move_only_function<void()>> queue;
  bool open = true;
  // An idle source is attached and will drain the queue; posts only append.
  bool scheduled = false;

  ~Shared() { g_main_context_unref(context); }
};

namespace {

void run_one(std::move_only_function<void()>& fn) { detail::run_reporting(fn, "main-thread task"); }

}  // namespace

int MainQueue::dispatch(void* data) {
  Shared& s = **static_cast<std::shared_ptr<Shared>*>(data);
  // Only the closures present now; ones posted meanwhile wait for the next dispatch, so a
  // closure that keeps posting cannot starve the rest of the main loop.
  std::deque<std::move_only_function<void()>> batch;
  {
    std::lock_guard lock(s.mutex);
    batch.swap(s.queue);
  }
  for (auto& fn : batch) {
    {
      std::lock_guard lock(s.mutex);
      if (!s.open) break;
    }
    run_one(fn);
    fn = nullptr;
  }
  batch.clear();
  std::lock_guard lock(s.mutex);
  if (s.open && !s.queue.empty()) return G_SOURCE_CONTINUE;
  s.scheduled = false;
  return G_SOURCE_REMOVE;
}

MainQueue::MainQueue(GMainContext* context) : shared_(std::make_shared<Shared>()) {
  shared_->context = g_main_context_ref(context ? context : g_main_context_default());
}

MainQueue::~MainQueue() { shutdown(); }

Result<void> MainQueue::post(std::move_only_function<void()> fn) {
  std::unique_lock lock(shared_->mutex);
  if (!shared_->open) return fail(kMainThreadShutDown, ErrorCode::unavailable);
  shared_->queue.push_back(std::move(fn));
  if (shared_->scheduled) return {};
  shared_->scheduled = true;
  lock.unlock();
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &MainQueue::dispatch, new std::shared_ptr<Shared>(shared_),
                        [](void* data) { delete static_cast<std::shared_ptr<Shared>*>(data); });
  g_source_attach(source, shared_->context);  // thread-safe; wakes the context
  g_source_unref(source);
  return {};
}

void MainQueue::shutdown() {
  std::deque<std::move_only_function<void()>> dropped;
  std::lock_guard lock(shared_->mutex);
  shared_->open = false;
  dropped.swap(shared_->queue);
  // `dropped` is destroyed after the lock is released (declared first).
}

}  // namespace bv::runtime
