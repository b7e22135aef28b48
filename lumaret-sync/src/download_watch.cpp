#include "download_watch.h"

#include <algorithm>
#include <chrono>

namespace lumaret {

namespace {
// Waiters look at the cancel flag at least this often.
constexpr std::chrono::milliseconds kCancelPoll{100};
}  // namespace

DownloadWatch::DownloadWatch(std::span<const ByteRange> ranges)
    : ranges_(ranges), slots_(std::make_unique<Slot[]>(ranges.size())) {}

DownloadWatch::Slot* DownloadWatch::slot(const ByteRange& range) {
  if (ranges_.empty() || &range < ranges_.data() || &range >= ranges_.data() + ranges_.size()) {
    return nullptr;
  }
  return &slots_[static_cast<std::size_t>(&range - ranges_.data())];
}

void DownloadWatch::wake_all() {
  // Taking the lock orders this wake-up after a waiter's last look and before its sleep.
  bv::MutexLock lock(mutex_);
  for (Waiter* w : waiters_) w->woken.notify_one();
}

void DownloadWatch::wrote(const ByteRange& range, std::uint64_t have) {
  Slot* s = slot(range);
  if (s == nullptr) return;
  s->have.store(have);
  if (have < s->wake_at.load()) return;
  // Wakes the waiters of this range whose bytes are there; the wish becomes the least byte
  // count of those that still wait. Waiters change the wish only under the lock.
  bv::MutexLock lock(mutex_);
  std::uint64_t next = UINT64_MAX;
  for (Waiter* w : waiters_) {
    if (w->slot != s || w->need_closed) continue;
    if (w->bytes <= have) {
      w->woken.notify_one();
    } else {
      next = std::min(next, w->bytes);
    }
  }
  s->wake_at.store(next);
}

void DownloadWatch::closed(const ByteRange& range) {
  Slot* s = slot(range);
  if (s == nullptr) return;
  s->closed.store(true);
  wake_all();
}

void DownloadWatch::finish() {
  finished_.store(true);
  wake_all();
}

void DownloadWatch::abandon() {
  abandoned_.store(true);
  wake_all();
}

bool DownloadWatch::wait(const ByteRange& range, std::uint64_t bytes, bool need_closed,
                         const InstallRequest& request) {
  Slot* s = slot(range);
  if (s == nullptr) return true;
  auto there = [&] { return s->have.load() >= bytes && (!need_closed || s->closed.load()); };
  bv::MutexLock lock(mutex_);
  Waiter self{s, bytes, need_closed, {}};
  waiters_.push_back(&self);
  auto leave = [&](bool result) REQUIRES(mutex_) {
    std::erase(waiters_, &self);
    return result;
  };
  for (;;) {
    // The wish is published before the last look, and the writer stores the count before it
    // reads the wish: one of the two sees the other.
    if (!need_closed && bytes < s->wake_at.load()) s->wake_at.store(bytes);
    if (there()) return leave(true);
    if (finished_.load() || request.cancelled()) return leave(there());
    self.woken.wait_for(lock, kCancelPoll);
  }
}

void DownloadWatch::wait_finished() {
  bv::MutexLock lock(mutex_);
  Waiter self{nullptr, 0, true, {}};
  waiters_.push_back(&self);
  while (!finished_.load()) self.woken.wait(lock);
  std::erase(waiters_, &self);
}

}  // namespace lumaret
