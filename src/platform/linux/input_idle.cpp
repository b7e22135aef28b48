// The session's idle time: GNOME's idle monitor, then the desktop-neutral screen-saver service,
// both on the session bus, then the Wayland compositor's idle notices, then (outside a Wayland
// session) the X server's screen-saver extension.
// Each source is asked with a short limit; when none answers the time is unknown (and the caller
// counts the user present).
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <gio/gio.h>

#include <cstdlib>
#include <memory>

#include "base/glib_ptr.h"
#include "platform/linux/wayland_idle.h"
#include "platform/program.h"

namespace bv::platform {
namespace {

constexpr int kCallLimitMs = 1000;

using Reply = GVariantPtr;

struct DisplayClose {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
struct XFreeDeleter {
  void operator()(void* p) const { XFree(p); }
};

// A failed call is answered by the next source, so its error is only released.
Reply call(GDBusConnection* bus, const char* name, const char* path, const char* interface,
           const char* method, const GVariantType* type) {
  GErrorPtr err;
  return Reply(g_dbus_connection_call_sync(bus, name, path, interface, method, nullptr, type,
                                           G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallLimitMs, nullptr,
                                           out(err)));
}

std::optional<std::chrono::milliseconds> from_session_bus() {
  GErrorPtr err;
  GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, out(err)));
  if (!bus) return std::nullopt;
  if (Reply r =
          call(bus.get(), "org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
               "org.gnome.Mutter.IdleMonitor", "GetIdletime", G_VARIANT_TYPE("(t)"))) {
    guint64 ms = 0;
    g_variant_get(r.get(), "(t)", &ms);
    return std::chrono::milliseconds(ms);
  }
  // Implementations disagree on the unit of this answer (milliseconds in the current ones,
  // seconds in some old ones). It is read as milliseconds: a wrong guess then only makes the
  // user look present for longer, never idle too early.
  if (Reply r = call(bus.get(), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                     "org.freedesktop.ScreenSaver", "GetSessionIdleTime", G_VARIANT_TYPE("(u)"))) {
    guint32 ms = 0;
    g_variant_get(r.get(), "(u)", &ms);
    return std::chrono::milliseconds(ms);
  }
  return std::nullopt;
}

std::optional<std::chrono::milliseconds> from_x_server() {
  std::unique_ptr<Display, DisplayClose> display(XOpenDisplay(nullptr));
  if (!display) return std::nullopt;
  int event_base = 0, error_base = 0;
  if (!XScreenSaverQueryExtension(display.get(), &event_base, &error_base)) return std::nullopt;
  std::unique_ptr<XScreenSaverInfo, XFreeDeleter> info(XScreenSaverAllocInfo());
  if (!info ||
      !XScreenSaverQueryInfo(display.get(), DefaultRootWindow(display.get()), info.get())) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(info->idle);
}

}  // namespace

std::optional<std::chrono::milliseconds> input_idle_time() {
  if (auto idle = from_session_bus()) return idle;
  // Notices a minute after the last input: the idle time is exact from then on, zero before.
  static WaylandIdle wayland(std::chrono::minutes(1));
  if (auto idle = wayland.idle_time()) return idle;
  // The X server of a Wayland session sees only the input of its own clients: a user typing
  // into any other window would look idle to it.
  if (const char* display = std::getenv("WAYLAND_DISPLAY"); display && *display) {
    return std::nullopt;
  }
  return from_x_server();
}

}  // namespace bv::platform
