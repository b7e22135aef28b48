#pragma once
// The user's idle time as a Wayland compositor tells it, on a connection of the program's own
// (the toolkit's is not shared with this thread): ext-idle-notify-v1 where the compositor has it,
// else org_kde_kwin_idle (KDE, and wlroots compositors such as sway 1.7).
//
// Both only notify: the compositor says once `granularity` has passed without input, and again
// when input comes back. The idle time is then `granularity` plus the time since that notice
// was read, and zero while the user is active (or before the first notice): it is never more
// than the true idle time, and it is late by at most the time between two queries.
#include <chrono>
#include <memory>
#include <optional>

#include "base/thread_annotations.h"

namespace bv::platform {

class WaylandIdle {
 public:
  explicit WaylandIdle(std::chrono::milliseconds granularity);
  ~WaylandIdle();
  WaylandIdle(const WaylandIdle&) = delete;
  WaylandIdle& operator=(const WaylandIdle&) = delete;

  // None when there is no Wayland display (WAYLAND_DISPLAY unset), no idle protocol on it, or
  // the compositor does not answer within a second. Connects on the first call, and again after
  // the connection was lost. Any thread.
  [[nodiscard]] std::optional<std::chrono::milliseconds> idle_time();

  struct Connection;

 private:
  const std::chrono::milliseconds granularity_;
  bv::Mutex mutex_;
  std::unique_ptr<Connection> connection_ GUARDED_BY(mutex_);
};

}  // namespace bv::platform
