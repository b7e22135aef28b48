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

// StatusNotifier hosts show the menu on a click and offer no primary "activate" for this kind of
// icon; the middle click (secondary activation) is the one click left to the program, and it
// stands for the menu item `activate_id`.
class IndicatorTray final : public Tray {
 public:
  explicit IndicatorTray(TraySpec spec) : spec_(std::move(spec)) {}

  Result<void> build() {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (!fs::is_regular_file(spec_.icon_path, ec)) {
      return fail("the tray icon " + spec_.icon_path + " does not exist", ErrorCode::not_found);
    }
    fs::path icon(spec_.icon_path);
    // The indicator looks the icon up in its folder as in an icon theme, whose cache and index
    // GTK opens with a blocking open on this thread.
    // A folder or anything else that GTK can read at once is its own to refuse.
    UserFiles theme;
    for (const char* name : {"icon-theme.cache", "index.theme"}) {
      theme.push_back({icon.parent_path() / name});
    }
    if (auto checked = check_user_files(theme); !checked) {
      return std::unexpected(checked.error().context("the tray icon could not be created"));
    }
    indicator_.reset(app_indicator_new_with_path(spec_.id.c_str(), icon.stem().c_str(),
                                                 APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                 icon.parent_path().c_str()));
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
    app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
    if (activate) app_indicator_set_secondary_activate_target(indicator_.get(), activate);
    return {};
  }

  ~IndicatorTray() override {
    thread_.check("Tray::~Tray");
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

  ThreadChecker thread_;  // the main thread, which made the icon
  TraySpec spec_;
  GObjectPtr<AppIndicator> indicator_;
  GObjectPtr<GtkWidget> menu_;
};

}  // namespace

Result<std::unique_ptr<Tray>> build_tray(TraySpec spec) {
  auto tray = std::make_unique<IndicatorTray>(std::move(spec));
  if (auto r = tray->build(); !r) return std::unexpected(r.error());
  return std::unique_ptr<Tray>(std::move(tray));
}

}  // namespace bv::platform
