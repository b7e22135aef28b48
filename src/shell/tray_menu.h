#pragma once
// The tray icon's menu ("Open", "Quit") and the one operation that raises the main window.
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/tray.h"
#include "platform/web_shell.h"

namespace bv::shell {

inline constexpr std::string_view kOpenItem = "open";
inline constexpr std::string_view kQuitItem = "quit";

// Shows the window "main", takes it out of the minimised state and gives it the keyboard focus,
// in that order; the first failure is returned and the later requests are not made. Main thread.
[[nodiscard]] Result<void> show_main_window(platform::WebShell& web);

// Shows the window "main" minimised: on a desktop without a status area the tray icon is nowhere
// to be seen, and a hidden window could not be brought back from it. Main thread.
[[nodiscard]] Result<void> show_main_window_minimised(platform::WebShell& web);

// The lines that say why the window stays reachable where it would have been hidden.
inline constexpr std::string_view kNoStatusAreaAtStart =
    "No status area on this desktop: the window starts minimised instead of in the tray.";
inline constexpr std::string_view kNoStatusAreaToHide =
    "No status area on this desktop: the window is minimised instead of hidden.";
inline constexpr std::string_view kStatusAreaGone =
    "The desktop's status area went away: the hidden window is shown minimised.";

// The desktop's status area went away: a hidden main window comes back minimised, with one line
// that says why; a shown one stays as it is. Main thread.
void on_status_area_gone(platform::WebShell& web);

// The tray icon: tooltip "Brivano Vesk", a description for screen readers, items "open"/"Open" and
// "quit"/"Quit", and a click on the icon itself standing for "Open" where the desktop offers one.
[[nodiscard]] platform::TraySpec tray_spec(std::string icon_theme_dir, std::string icon_name,
                                           std::function<void(const std::string& id)> on_menu);

// "quit" asks the program to exit with status 0 (through the exit event); any other item raises
// the main window, a failure being one line on the standard error stream. Main thread.
void on_tray_menu_event(std::string_view id, const std::function<void(int code)>& request_exit,
                        const std::function<Result<void>()>& show_main_window);

}  // namespace bv::shell
