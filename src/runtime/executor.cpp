#include "runtime/executor.h"

#include <system_error>
#include <thread>

#include "base/thread_annotations.h"
#include "runtime/run_reporting.h"

namespace bv::runtime {

struct Executor::Shared {
  Options options;
  bv::Mutex mutex;
  std::condition_variable_any work;      // a job was queued, or shutting down
  std::condition_variable_any all_gone;  // the last worker ended
  std::deque<std::move_only_function<void()>> queue GUARDED_BY(mutex);
  std::size_t threads GUARDED_BY(mutex) = 0;
  // Workers blocked waiting for work. A job beyond the idle workers gets a new thread: a busy
  // worker may be blocked for a long time and is never counted on.
  std::size_t idle GUARDED_BY(mutex) = 0;
  bool stopping GUARDED_BY(mutex) = false;
};

namespace {
// The executor whose worker runs on this thread, so that shutdown() from a task does not wait
// for itself.
thread_local const void* current_executor = nullptr;
}  // namespace

Executor::Executor() : Executor(Options{}) {}

Executor::Executor(Options options) : shared_(std::make_shared<Shared>()) {
  shared_->options = std::move(options);
}

Executor::~Executor() { shutdown(); }

std::optional<std::string> Executor::submit(std::move_only_function<void()> job) {
  Shared& s = *shared_;
  bv::MutexLock lock(s.mutex);
  if (s.stopping) return "the executor has shut down";
  s.queue.push_back(std::move(job));
  bool capped = s.options.max_threads != 0 && s.threads >= s.options.max_threads;
  if (s.queue.size() > s.idle && !capped) {
    try {
      std::thread([shared = shared_] {
        current_executor = shared.get();
        // The worker's loop is a static helper so that it holds no Executor pointer: the
        // Executor may be gone while its last workers drain the queue.
        Executor::worker_loop_of(*shared);
      }).detach();
      ++s.threads;
    } catch (const std::system_error& e) {
      if (s.threads == 0) {
        std::move_only_function<void()> undo = std::move(s.queue.back());
        s.queue.pop_back();
        lock.unlock();
        return std::string("could not start a worker thread: ") + e.what();
      }
      // Another worker exists and will get to the job.
    }
  }
  if (s.idle > 0) s.work.notify_one();
  return std::nullopt;
}

void Executor::worker_loop_of(Shared& s) {
  bv::MutexLock lock(s.mutex);
  for (;;) {
    while (s.queue.empty() && !s.stopping) {
      ++s.idle;
      auto status = s.work.wait_for(lock, s.options.idle_timeout);
      --s.idle;
      if (status == std::cv_status::timeout && s.queue.empty()) break;
    }
    if (s.queue.empty()) break;
    std::move_only_function<void()> job = std::move(s.queue.front());
    s.queue.pop_front();
    lock.unlock();
    detail::run_reporting(job, "background task");
    job = nullptr;  // destroy what the job captured outside the lock
    lock.lock();
  }
  if (--s.threads == 0) s.all_gone.notify_all();
}

bool Executor::post(std::move_only_function<void()> job) {
  return !submit(
      [job = std::move(job)]() mutable { detail::run_reporting(job, "background task"); });
}

void Executor::shutdown(bool wait) {
  Shared& s = *shared_;
  bv::MutexLock lock(s.mutex);
  s.stopping = true;
  s.work.notify_all();
  if (!wait || current_executor == shared_.get()) return;
  s.all_gone.wait(lock, [&]() REQUIRES(s.mutex) { return s.threads == 0; });
}

std::size_t Executor::thread_count() const {
  bv::MutexLock lock(shared_->mutex);
  return shared_->threads;
}

std::size_t Executor::queued() const {
  bv::MutexLock lock(shared_->mutex);
  return shared_->queue.size();
}

}  // namespace bv::runtime
