#include "platform/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>

#include "base/file.h"
#include "base/glib_ptr.h"
#include "base/thread_check.h"
#include "platform/linux/user_files.h"

namespace bv::platform {
namespace {

// The desktop's status area: hosts register with this watcher, and icons with it too.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// A watcher that takes longer than this to say whether a host is there counts as none.
constexpr int kWatcherTimeoutMs = 2000;

// Whether the watcher's answer to Get("IsStatusNotifierHostRegistered") says yes.
bool host_registered(GVariant* reply) {
  if (!reply || !g_variant_is_of_type(reply, G_VARIANT_TYPE("(v)"))) return false;
  GVariantPtr boxed(g_variant_get_child_value(reply, 0));
  GVariantPtr value(g_variant_get_variant(boxed.get()));
  return g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) &&
         g_variant_get_boolean(value.get());
}

GVariant* host_registered_question() {
  return g_variant_new("(ss)", kWatcherName, "IsStatusNotifierHostRegistered");
}

// StatusNotifier hosts show the menu on a click and offer no primary "activate" for this kind of
// icon; the middle click (secondary activation) is the one click left to the program, and it
// stands for the menu item `activate_id`.
class IndicatorTray final : public Tray {
 public:
  explicit IndicatorTray(TraySpec spec) : spec_(std::move(spec)) {}

  Result<void> build() {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path dir(spec_.icon_theme_dir);
    const fs::path smallest = dir / "hicolor/16x16/apps" / (spec_.icon_name + ".png");
    if (spec_.icon_name.empty() || !fs::is_regular_file(smallest, ec)) {
      return fail("the tray icon " + smallest.string() + " does not exist", ErrorCode::not_found);
    }
    // The indicator looks the icon up in the folder as in an icon theme, whose caches and indexes
    // GTK opens with a blocking open on this thread.
    // A folder or anything else that GTK can read at once is its own to refuse.
    UserFiles theme;
    for (const fs::path& folder : {dir, dir / "hicolor"}) {
      for (const char* name : {"icon-theme.cache", "index.theme"}) {
        theme.push_back({folder / name});
      }
    }
    if (auto checked = check_user_files(theme); !checked) {
      return std::unexpected(checked.error().context("the tray icon could not be created"));
    }
    indicator_.reset(app_indicator_new_with_path(spec_.id.c_str(), spec_.icon_name.c_str(),
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                 dir.c_str()));
    if (!indicator_) return fail("the tray icon could not be created", ErrorCode::unavailable);
    // The menu's floating reference is sunk into the owner, which drops it last.
    menu_.reset(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
    GtkWidget* activate = nullptr;
    for (const TrayMenuItem& item : spec_.items) {
      GtkWidget* widget = gtk_menu_item_new_with_label(item.text.c_str());
      if (item.id == spec_.activate_id) activate = widget;
      g_object_set_data_full(G_OBJECT(widget), "bv-id", g_strdup(item.id.c_str()), g_free);
      g_signal_connect(widget, "activate", G_CALLBACK(&IndicatorTray::on_item), this);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), widget);
    }
    gtk_widget_show_all(menu_.get());
    app_indicator_set_menu(indicator_.get(), GTK_MENU(menu_.get()));
    app_indicator_set_title(indicator_.get(), spec_.tooltip.c_str());
    if (!spec_.description.empty()) {
      app_indicator_set_icon_full(indicator_.get(), spec_.icon_name.c_str(),
                                  spec_.description.c_str());
    }
    app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
    if (activate) app_indicator_set_secondary_activate_target(indicator_.get(), activate);
    follow_status_area();
    return {};
  }

  bool status_area_present() const override { return status_area_; }

  ~IndicatorTray() override {
    thread_.check("Tray::~Tray");
    // No answer or signal of the bus reaches the icon once it is gone.
    if (asking_) g_cancellable_cancel(asking_.get());
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    if (bus_ && signals_ != 0) g_dbus_connection_signal_unsubscribe(bus_.get(), signals_);
    // The icon goes before its menu.
    if (indicator_) app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_PASSIVE);
    indicator_.reset();
    if (menu_) gtk_widget_destroy(menu_.get());
  }

 private:
  static void on_item(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<IndicatorTray*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "bv-id"));
    if (self->spec_.on_menu && id) self->spec_.on_menu(id);
  }

  // The status area is there when the watcher is on the session bus and a host has registered
  // with it. It is asked once now, with a bounded wait, since start-up decides at once whether the
  // window may stay hidden; from then on it is followed: the watcher's name coming and going, and
  // its hosts registering and leaving.
  void follow_status_area() {
    GErrorPtr error;
    bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, out(error)));
    if (!bus_) return;  // no session bus: no status area either
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus_.get(), kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        host_registered_question(), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
        kWatcherTimeoutMs, nullptr, nullptr));
    status_area_ = host_registered(reply.get());
    watch_ = g_bus_watch_name_on_connection(bus_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            &IndicatorTray::on_watcher_appeared,
                                            &IndicatorTray::on_watcher_vanished, this, nullptr);
    // From any sender: a match on the watcher's well-known name would never see its signals,
    // which carry its unique name.
    signals_ = g_dbus_connection_signal_subscribe(bus_.get(), nullptr, kWatcherName, nullptr,
                                                  kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                  &IndicatorTray::on_watcher_signal, this, nullptr);
  }

  // Asks the watcher again; a question still out is dropped for the new one.
  void ask_watcher() {
    if (asking_) g_cancellable_cancel(asking_.get());
    asking_.reset(g_cancellable_new());
    g_dbus_connection_call(
        bus_.get(), kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
        host_registered_question(), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
        kWatcherTimeoutMs, asking_.get(), &IndicatorTray::on_watcher_answer, this);
  }

  static void on_watcher_answer(GObject* bus, GAsyncResult* result, gpointer data) {
    GErrorPtr error;
    GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, out(error)));
    // A cancelled question may belong to an icon that is gone.
    if (g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) return;
    static_cast<IndicatorTray*>(data)->set_status_area(host_registered(reply.get()));
  }

  static void on_watcher_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
    static_cast<IndicatorTray*>(data)->ask_watcher();
  }

  static void on_watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    auto* self = static_cast<IndicatorTray*>(data);
    if (self->asking_) g_cancellable_cancel(self->asking_.get());
    self->set_status_area(false);
  }

  static void on_watcher_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                const gchar* signal, GVariant*, gpointer data) {
    auto* self = static_cast<IndicatorTray*>(data);
    if (g_str_equal(signal, "StatusNotifierHostRegistered")) {
      self->set_status_area(true);
    } else if (g_str_equal(signal, "StatusNotifierHostUnregistered")) {
      self->ask_watcher();  // another host may remain
    }
  }

  void set_status_area(bool present) {
    if (present == status_area_) return;
    status_area_ = present;
    if (spec_.on_status_area) spec_.on_status_area(present);
  }

  ThreadChecker thread_;  // the main thread, which made the icon
  TraySpec spec_;
  GObjectPtr<AppIndicator> indicator_;
  GObjectPtr<GtkWidget> menu_;
  GObjectPtr<GDBusConnection> bus_;
  GObjectPtr<GCancellable> asking_;
  guint watch_ = 0;
  guint signals_ = 0;
  bool status_area_ = false;
};

}  // namespace

Result<std::unique_ptr<Tray>> build_tray(TraySpec spec) {
  auto tray = std::make_unique<IndicatorTray>(std::move(spec));
  if (auto r = tray->build(); !r) return std::unexpected(r.error());
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace bv::platform
