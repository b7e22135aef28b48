#pragma once
// The invoke bridge of the program: every call from page script goes through the command
// routing's permission check and dispatch, with the calling web view's label and frame origin as
// the web-view shell established them. The platform's own commands (window and autostart) are
// plugged into the same routing here.
#include "platform/desktop.h"
#include "platform/web_shell.h"
#include "shell/invoke.h"

namespace bv::shell::app {

class PlatformWebViews;

// "window:close", "window:hide", "window:minimize", "window:start_dragging",
// "window:toggle_maximize", "window:internal_toggle_maximize", "window:is_maximized": each acts on
// the window that holds the calling web view (the main window for a website web view).
// "autostart:enable", "autostart:disable", "autostart:is_enabled": the user's autostart entry.
void install_platform_commands(InvokeHandler& handler, PlatformWebViews& views,
                               platform::LauncherInfo launcher);

// The bridge handler to give the web-view shell.
[[nodiscard]] platform::InvokeHandler make_bridge(const InvokeHandler& handler);

}  // namespace bv::shell::app
