#include "runtime/main_queue.h"

#include <glib.h>

#include <deque>
#include <mutex>

#include "base/glib_ptr.h"
#include "base/thread_annotations.h"
#include "runtime/run_reporting.h"

namespace bv::runtime {

struct MainQueue::Shared {
  bv::Mutex mutex;
  GMainContextPtr context;  // set by the constructor, never changed
  std::deque<std::move_only_function<void()>> queue GUARDED_BY(mutex);
  bool open GUARDED_BY(mutex) = true;
  // An idle source is attached and will drain the queue; posts only append.
  bool scheduled GUARDED_BY(mutex) = false;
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
    bv::MutexLock lock(s.mutex);
    batch.swap(s.queue);
  }
  for (auto& fn : batch) {
    {
      bv::MutexLock lock(s.mutex);
      if (!s.open) break;
    }
    run_one(fn);
    fn = nullptr;
  }
  batch.clear();
  bv::MutexLock lock(s.mutex);
  if (s.open && !s.queue.empty()) return G_SOURCE_CONTINUE;
  s.scheduled = false;
  return G_SOURCE_REMOVE;
}

MainQueue::MainQueue(GMainContext* context) : shared_(std::make_shared<Shared>()) {
  shared_->context.reset(g_main_context_ref(context ? context : g_main_context_default()));
}

MainQueue::~MainQueue() { shutdown(); }

Result<void> MainQueue::post(std::move_only_function<void()> fn) {
  bv::MutexLock lock(shared_->mutex);
  if (!shared_->open) return fail(kMainThreadShutDown, ErrorCode::unavailable);
  shared_->queue.push_back(std::move(fn));
  if (shared_->scheduled) return {};
  shared_->scheduled = true;
  lock.unlock();
  const GSourcePtr source(g_idle_source_new());
  g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
  g_source_set_callback(source.get(), &MainQueue::dispatch, new std::shared_ptr<Shared>(shared_),
                        [](void* data) { delete static_cast<std::shared_ptr<Shared>*>(data); });
  g_source_attach(source.get(), shared_->context.get());  // thread-safe; wakes the context
  return {};
}

void MainQueue::shutdown() {
  std::deque<std::move_only_function<void()>> dropped;
  bv::MutexLock lock(shared_->mutex);
  shared_->open = false;
  dropped.swap(shared_->queue);
  // `dropped` is destroyed after the lock is released (declared first).
}

}  // namespace bv::runtime
