#pragma once
// A stand-in for the desktop's tray host, for tests: it owns the StatusNotifier watcher name on
// the session bus, records the icon that registers, and reads and clicks that icon's menu the way
// a tray host does. It needs GLib only, so that the tray tests and the end-to-end tests' tray
// host program share it. Main thread (the default main context) only.
#include <gio/gio.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/glib_ptr.h"

namespace bv::platform::testutil {

class TrayWatcher {
 public:
  struct Events {
    // Once the watcher name is owned.
    std::function<void()> ready;
    // When an icon registers: its bus name and object path.
    std::function<void(const std::string& sender, const std::string& path)> item;
  };

  // Connects to the session bus and asks for the watcher name; `connected()` is false when
  // there is no session bus.
  explicit TrayWatcher(Events events = {});
  ~TrayWatcher();
  TrayWatcher(const TrayWatcher&) = delete;
  TrayWatcher& operator=(const TrayWatcher&) = delete;

  [[nodiscard]] bool connected() const { return bus_ != nullptr; }
  [[nodiscard]] bool owns_name() const { return owned_; }
  // The icon that registered last; both empty until one has.
  [[nodiscard]] const std::string& sender() const { return sender_; }
  [[nodiscard]] const std::string& path() const { return path_; }

  // Calls the registered icon's `object` and returns the reply, or none with the reason in
  // `error`. Iterates the default main context while it waits, so an
  // icon served by this very process answers.
  GVariantPtr call(const std::string& object, const char* iface, const char* method, GVariant* args,
                   std::string* error = nullptr);
  // A string or object-path property of the icon; empty when it cannot be read.
  std::string property(const char* name, std::string* error = nullptr);
  // The icon's top-level menu entries: label -> id; none, with the reason in `error` where the
  // bus gives one, when the menu cannot be read.
  std::optional<std::map<std::string, std::int32_t>> menu_items(std::string* error = nullptr);
  // Clicks the menu entry labelled `label`; false with the reason in `error` when it cannot.
  bool click(const std::string& label, std::string* error = nullptr);

 private:
  std::optional<std::map<std::string, std::int32_t>> menu_items(const std::string& menu,
                                                                std::string* error);
  static void on_call(GDBusConnection*, const gchar* from, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* call,
                      gpointer self);
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* property, GError**, gpointer);

  Events events_;
  GObjectPtr<GDBusConnection> bus_;
  guint object_ = 0;
  guint name_ = 0;
  bool owned_ = false;
  std::string sender_, path_;
};

}  // namespace bv::platform::testutil
