#pragma once
// The invoke bridge of the program: every call from page script goes through the command
// routing's permission check and dispatch, with the calling web view's label and frame origin as
// the web-view shell established them. The platform's own commands (window and autostart) are
// plugged into the same routing here, and every owner's bodies are bound in one place.
#include <functional>
#include <optional>

#include "account/sign_in.h"
#include "net/url.h"
#include "platform/desktop.h"
#include "platform/web_shell.h"
#include "runtime/executor.h"
#include "shell/invoke.h"
#include "shell/subsystem_commands.h"
#include "updates/app_update.h"

namespace bv::shell::app {

class PlatformWebViews;

// "window:close", "window:hide", "window:minimize", "window:start_dragging",
// "window:toggle_maximize", "window:internal_toggle_maximize", "window:is_maximized": each acts on
// the window that holds the calling web view (the main window for a website web view).
// "autostart:enable", "autostart:disable", "autostart:is_enabled": the user's autostart entry.
// Without a status area for the tray icon ("status_area_present" false, or not given),
// "window:hide" minimises the window instead, with one line that says why: hidden, it could not be
// brought back.
void install_platform_commands(InvokeHandler& handler, PlatformWebViews& views,
                               platform::LauncherInfo launcher,
                               std::function<bool()> status_area_present);

// What the bodies of all commands reach of the running program; it outlives the handler's calls.
struct CommandParts {
  Shell& shell;
  std::function<void()> toggle_dev_window;
  SubsystemStates& subsystems;
  runtime::Executor& blocking;
  std::function<std::optional<net::Url>(account::Environment)> api_base_url;
  account::SignInHost sign_in;
  updates::AppUpdate& app_update;
  PlatformWebViews& views;
  platform::LauncherInfo launcher;
  // Main thread.
  std::function<bool()> status_area_present;
};

// Binds the body of every row, each by its owner. Throws std::logic_error naming the rows left
// without a body.
void install_commands(InvokeHandler& handler, CommandParts parts);

// The bridge handler to give the web-view shell.
[[nodiscard]] platform::InvokeHandler make_bridge(const InvokeHandler& handler);

}  // namespace bv::shell::app
