#include "download_watch.h"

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
  changed_.notify_all();
}

void DownloadWatch::wrote(const ByteRange& range, std::uint64_t have) {
  Slot* s = slot(range);
  if (s == nullptr) return;
  s->have.store(have);
  if (have >= s->wake_at.load()) {
    s->wake_at.store(UINT64_MAX);
    wake_all();
  }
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
  for (;;) {
    // The wish is published before the last look, and the writer stores the count before it
    // reads the wish: one of the two sees the other.
    if (!need_closed) {
      std::uint64_t current = s->wake_at.load();
      while (bytes < current && !s->wake_at.compare_exchange_weak(current, bytes)) {
      }
    }
    if (there()) return true;
    if (finished_.load() || request.cancelled()) return there();
    changed_.wait_for(lock, kCancelPoll);
  }
}

void DownloadWatch::wait_finished() {
  bv::MutexLock lock(mutex_);
  while (!finished_.load()) changed_.wait(lock);
}

}  // namespace lumaret
