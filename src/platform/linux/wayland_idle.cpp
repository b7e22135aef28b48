/*
 * Measures the user's idle time over its own Wayland connection, built and rebuilt on demand by
 * `idle_time` under a mutex. `connect` binds the first seat and an idle notifier from the
 * registry, asks for a notice after `granularity` without input, and uses `sync` twice to wait, a
 * second at most each time, for the compositor's answers. The compositor's idle and resumed
 * notices, read by `pump`, set and clear `idle_since`. `idle_time` reads pending notices without
 * waiting, drops and reconnects a connection that failed, and adds `granularity` to the time since
 * the idle notice was read.
 */
#include "platform/linux/wayland_idle.h"

#include <poll.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/linux/ext-idle-notify-v1-client.h"
#include "platform/linux/org-kde-kwin-idle-client.h"

namespace bv::platform {

using Clock = std::chrono::steady_clock;

namespace {

// The most `sync` waits for the compositor to answer; `connect` waits up to twice this.
constexpr std::chrono::milliseconds kAnswerLimit{1000};

}  // namespace

// Owns every Wayland object of one connection; `idle_since` and `synced` are written only by
// listeners run from `pump`.
struct WaylandIdle::Connection {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_seat* seat = nullptr;
  ext_idle_notifier_v1* notifier = nullptr;
  org_kde_kwin_idle* kde_idle = nullptr;
  ext_idle_notification_v1* notification = nullptr;
  org_kde_kwin_idle_timeout* kde_timeout = nullptr;
  bool synced = false;
  // When the notice that the user went idle was read; none while the user is active.
  std::optional<Clock::time_point> idle_since;

  // Objects made from the notifiers go before them, and the display is disconnected last, since
  // every other object was made through it.
  ~Connection() {
    if (notification) ext_idle_notification_v1_destroy(notification);
    if (kde_timeout) org_kde_kwin_idle_timeout_release(kde_timeout);
    if (notifier) ext_idle_notifier_v1_destroy(notifier);
    if (kde_idle) org_kde_kwin_idle_destroy(kde_idle);
    if (seat) wl_seat_destroy(seat);
    if (registry) wl_registry_destroy(registry);
    if (display) wl_display_disconnect(display);
  }

  // Reads what the compositor has sent, waiting up to `limit` for something to arrive, and runs
  // the listeners. False when the connection failed.
  bool pump(std::chrono::milliseconds limit) {
    // libwayland refuses to prepare a read while events are already queued; those are dispatched
    // first, then preparing is tried again.
    while (wl_display_prepare_read(display) != 0) {
      if (wl_display_dispatch_pending(display) < 0) return false;
    }
    // EAGAIN means the outgoing buffer is full, not that the connection is lost. Any other error
    // must cancel the prepared read before returning.
    if (wl_display_flush(display) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(display);
      return false;
    }
    pollfd p{.fd = wl_display_get_fd(display), .events = POLLIN, .revents = 0};
    // A limit of 0, as `idle_time` passes, only checks for events without waiting.
    const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (ready > 0) {
      if (wl_display_read_events(display) < 0) return false;
    } else {
      // A prepared read must be either read or cancelled. EINTR counts as nothing having arrived,
      // so callers loop or move on.
      wl_display_cancel_read(display);
      if (ready < 0 && errno != EINTR) return false;
    }
    // Runs the listeners for whatever was read, which updates `idle_since` or `synced`.
    return wl_display_dispatch_pending(display) >= 0;
  }

  // Waits until the compositor has answered everything asked so far, a second at most.
  bool sync() {
    // The compositor answers `wl_display_sync` only after every earlier request, so `done` means
    // all of them were handled.
    synced = false;
    wl_callback* callback = wl_display_sync(display);
    static constexpr wl_callback_listener kDone{.done = [](void* data, wl_callback*, uint32_t) {
      static_cast<Connection*>(data)->synced = true;
    }};
    wl_callback_add_listener(callback, &kDone, this);
    // Each pump waits only for the time left. Near the deadline the cast gives 0, a check without
    // waiting, and the loop then ends on the clock.
    const Clock::time_point end = Clock::now() + kAnswerLimit;
    bool alive = true;
    while (alive && !synced && Clock::now() < end) {
      alive = pump(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()));
    }
    // The callback is destroyed whether or not it was answered, so a late answer runs no listener.
    wl_callback_destroy(callback);
    return alive && synced;
  }
};

namespace {

using Connection = WaylandIdle::Connection;

// Runs once per global the compositor announces, during `connect`'s first sync. The first of each
// interface is kept and bound at version 1.
void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
  auto* c = static_cast<Connection*>(data);
  // The first seat: the session's; the idle notices concern its input.
  if (!c->seat && std::strcmp(interface, wl_seat_interface.name) == 0) {
    c->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
  } else if (!c->notifier && std::strcmp(interface, ext_idle_notifier_v1_interface.name) == 0) {
    c->notifier = static_cast<ext_idle_notifier_v1*>(
        wl_registry_bind(registry, name, &ext_idle_notifier_v1_interface, 1));
  } else if (!c->kde_idle && std::strcmp(interface, org_kde_kwin_idle_interface.name) == 0) {
    c->kde_idle = static_cast<org_kde_kwin_idle*>(
        wl_registry_bind(registry, name, &org_kde_kwin_idle_interface, 1));
  }
}

// Globals that go away are not tracked; a connection that then fails is replaced by `idle_time`.
void on_global_remove(void*, wl_registry*, uint32_t) {}

constexpr wl_registry_listener kRegistry{.global = on_global, .global_remove = on_global_remove};

void went_idle(Connection* c) { c->idle_since = Clock::now(); }
void came_back(Connection* c) { c->idle_since.reset(); }

constexpr ext_idle_notification_v1_listener kNotification{
    .idled = [](void* data,
                ext_idle_notification_v1*) { went_idle(static_cast<Connection*>(data)); },
    .resumed = [](void* data,
                  ext_idle_notification_v1*) { came_back(static_cast<Connection*>(data)); },
};

constexpr org_kde_kwin_idle_timeout_listener kKdeTimeout{
    .idle = [](void* data,
               org_kde_kwin_idle_timeout*) { went_idle(static_cast<Connection*>(data)); },
    .resumed = [](void* data,
                  org_kde_kwin_idle_timeout*) { came_back(static_cast<Connection*>(data)); },
};

// Without a non-empty WAYLAND_DISPLAY there is nothing to connect to, and
// `wl_display_connect(nullptr)` would read that same variable. ext-idle-notify is used when both
// protocols are present. The timeout is the granularity in milliseconds, so 60 s gives 60000. Each
// early return drops the partly built connection, whose destructor releases what was made.
std::unique_ptr<Connection> connect(std::chrono::milliseconds granularity) {
  const char* name = std::getenv("WAYLAND_DISPLAY");
  if (!name || !*name) return nullptr;
  auto c = std::make_unique<Connection>();
  c->display = wl_display_connect(nullptr);
  if (!c->display) return nullptr;
  c->registry = wl_display_get_registry(c->display);
  wl_registry_add_listener(c->registry, &kRegistry, c.get());
  if (!c->sync() || !c->seat || !(c->notifier || c->kde_idle)) return nullptr;
  const auto timeout = static_cast<uint32_t>(granularity.count());
  if (c->notifier) {
    c->notification = ext_idle_notifier_v1_get_idle_notification(c->notifier, timeout, c->seat);
    ext_idle_notification_v1_add_listener(c->notification, &kNotification, c.get());
  } else {
    c->kde_timeout = org_kde_kwin_idle_get_idle_timeout(c->kde_idle, c->seat, timeout);
    org_kde_kwin_idle_timeout_add_listener(c->kde_timeout, &kKdeTimeout, c.get());
  }
  // Makes sure the compositor accepted the notification request before the connection is kept.
  if (!c->sync()) return nullptr;
  return c;
}

}  // namespace

WaylandIdle::WaylandIdle(std::chrono::milliseconds granularity) : granularity_(granularity) {}

WaylandIdle::~WaylandIdle() = default;

// A failed pump drops the connection and the same call reconnects, which may block for up to two
// sync waits. An example: with a granularity of 60000 ms and an idle notice read 5 s ago, the
// result is 65000 ms. Before any idle notice, or after the resumed one, the result is 0.
std::optional<std::chrono::milliseconds> WaylandIdle::idle_time() {
  bv::MutexLock lock(mutex_);
  if (connection_ && !connection_->pump(std::chrono::milliseconds(0))) connection_.reset();
  if (!connection_) connection_ = connect(granularity_);
  if (!connection_) return std::nullopt;
  if (!connection_->idle_since) return std::chrono::milliseconds(0);
  return granularity_ + std::chrono::duration_cast<std::chrono::milliseconds>(
                            Clock::now() - *connection_->idle_since);
}

}  // namespace bv::platform
