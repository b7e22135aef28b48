/*
 * Notify keeps a FIFO of pointers to each waiter's stack flag under one mutex. Notifiers set flags
 * and remove entries, then wake the shared condition variable, so each waiter rechecks only its
 * own flag.
 */
#include "runtime/notify.h"

#include <algorithm>

namespace bv::runtime {

void Notify::notify_one() {
  bv::MutexLock lock(mutex_);
  if (waiters_.empty()) {
    permit_ = true;
    return;
  }
  waiters_.front()->notified = true;
  waiters_.pop_front();
  cv_.notify_all();  // each waiter checks its own flag
}

void Notify::notify_waiters() {
  bv::MutexLock lock(mutex_);
  for (Waiter* w : waiters_) w->notified = true;
  waiters_.clear();
  cv_.notify_all();
}

void Notify::wait() {
  bv::MutexLock lock(mutex_);
  if (permit_) {
    permit_ = false;
    return;
  }
  Waiter w;
  waiters_.push_back(&w);
  cv_.wait(lock, [&] { return w.notified; });
}

bool Notify::wait_until(Clock& clock, TimePoint deadline) {
  bv::MutexLock lock(mutex_);
  if (permit_) {
    permit_ = false;
    return true;
  }
  Waiter w;
  waiters_.push_back(&w);
  clock.wait_until(lock, cv_, deadline, [&] { return w.notified; });
  // A waiter that timed out is still queued and must leave the queue, or a later notify_one would
  // write into its ended stack frame.
  if (!w.notified) waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &w));
  return w.notified;
}

}  // namespace bv::runtime
