/*
 * Helpers that raise or minimise the window "main" through a WebShell, plus the tray icon's
 * description and its menu handling. show_main_window sends show, unminimize and focus in that
 * order and stops at the first failure. on_status_area_gone uses the minimised variant so that a
 * hidden window stays reachable. on_tray_menu_event sends "quit" to the exit callback and every
 * other id to the caller's raise function; a failed raise is logged through diag and not returned.
 */
#include "shell/tray_menu.h"

#include <utility>

#include "base/diag.h"

namespace bv::shell {

Result<void> show_main_window(platform::WebShell& web) {
  if (auto r = web.show_window("main"); !r) return r;
  if (auto r = web.unminimize_window("main"); !r) return r;
  return web.focus_window("main");
}

Result<void> show_main_window_minimised(platform::WebShell& web) {
  // Minimised first: shown first, it would flash up at full size.
  if (auto r = web.minimize_window("main"); !r) return r;
  return web.show_window("main");
}

void on_status_area_gone(platform::WebShell& web) {
  auto visible = web.is_window_visible("main");
  // A failed visibility query, or a window that is already shown, returns at once, so only a
  // hidden window is brought back.
  if (!visible || *visible) return;
  bv::diag("{}", kStatusAreaGone);
  if (auto shown = show_main_window_minimised(web); !shown) {
    bv::diag("Could not restore the window: {}", shown.error().text);
  }
}

platform::TraySpec tray_spec(std::string icon_theme_dir, std::string icon_name,
                             std::function<void(const std::string& id)> on_menu) {
  platform::TraySpec spec;
  spec.id = "brivano-vesk";
  spec.icon_theme_dir = std::move(icon_theme_dir);
  spec.icon_name = std::move(icon_name);
  spec.tooltip = "Brivano Vesk";
  spec.description = "Brivano Vesk is running";
  spec.items = {{std::string(kOpenItem), "Open"}, {std::string(kQuitItem), "Quit"}};
  spec.on_menu = std::move(on_menu);
  // A click on the icon itself is reported as the "open" item.
  spec.activate_id = std::string(kOpenItem);
  return spec;
}

void on_tray_menu_event(std::string_view id, const std::function<void(int code)>& request_exit,
                        const std::function<Result<void>()>& show_main_window) {
  if (id == kQuitItem) {
    request_exit(0);
    return;
  }
  // Unknown ids also land here and raise the window.
  if (auto shown = show_main_window(); !shown) {
    bv::diag("Could not restore the window: {}", shown.error().text);
  }
}

}  // namespace bv::shell
