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

// The tray icon: tooltip "Brivano Vesk", items "open"/"Open" and "quit"/"Quit", and a click on
// the icon itself standing for "Open" where the desktop offers one.
[[nodiscard]] platform::TraySpec tray_spec(std::string icon_path,
                                           std::function<void(const std::string& id)> on_menu);

// "quit" asks the program to exit with status 0 (through the exit event); any other item raises
// the main window, a failure being one line on the standard error stream. Main thread.
void on_tray_menu_event(std::string_view id, const std::function<void(int code)>& request_exit,
                        const std::function<Result<void>()>& show_main_window);

}  // namespace bv::shell
