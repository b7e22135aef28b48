#pragma once
// What a running download has brought so far, for the verification that runs beside it: how many
// bytes of each byte range its part file holds, which part files are complete and closed, and
// whether the download has ended. Verification starts on an entry as soon as the bytes it needs
// are in its part file, instead of after the whole download.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/thread_annotations.h"

#include "lumaret/plan.h"
#include "lumaret/request.h"

namespace lumaret {

class DownloadWatch {
 public:
  // `ranges` are the byte ranges that the download and the verification are given: both name a
  // range by its place in this span.
  explicit DownloadWatch(std::span<const ByteRange> ranges);
  DownloadWatch(const DownloadWatch&) = delete;
  DownloadWatch& operator=(const DownloadWatch&) = delete;

  // The download's side. The part file of `range` now holds its first `have` bytes.
  void wrote(const ByteRange& range, std::uint64_t have);
  // The download is done with `range`: its part file is complete and closed, or it was not
  // needed.
  void closed(const ByteRange& range);
  // The download has returned; no more bytes will come.
  void finish();
  // Whether the verification has given up, so that the download should stop too.
  [[nodiscard]] bool abandoned() const { return abandoned_.load(); }

  // The verification's side. Waits until the part file of `range` holds its first `bytes` bytes
  // (and is closed, when `need_closed`). False when they will not come: the download ended
  // without them or the request was cancelled.
  [[nodiscard]] bool wait(const ByteRange& range, std::uint64_t bytes, bool need_closed,
                          const InstallRequest& request) EXCLUDES(mutex_);
  // Waits until the download has returned.
  void wait_finished() EXCLUDES(mutex_);
  // Tells the download to stop: the verification failed and will not use what comes.
  void abandon();

 private:
  struct Slot {
    std::atomic<std::uint64_t> have{0};
    std::atomic<bool> closed{false};
    // The least byte count that a waiter of this range waits for; the writer wakes the waiters
    // once the part file holds that many.
    std::atomic<std::uint64_t> wake_at{UINT64_MAX};
  };
  // One verification worker waiting in wait(), with its own condition variable: the writer wakes
  // only the workers whose bytes have come, not every worker at every entry.
  struct Waiter {
    const Slot* slot;
    std::uint64_t bytes;
    bool need_closed;
    std::condition_variable_any woken;
  };
  Slot* slot(const ByteRange& range);
  void wake_all() EXCLUDES(mutex_);

  std::span<const ByteRange> ranges_;
  std::unique_ptr<Slot[]> slots_;
  std::atomic<bool> finished_{false};
  std::atomic<bool> abandoned_{false};
  // Orders wake-ups against waiters' last looks and guards the list of waiters: the state
  // itself is atomic.
  bv::Mutex mutex_;
  std::vector<Waiter*> waiters_ GUARDED_BY(mutex_);
};

}  // namespace lumaret
