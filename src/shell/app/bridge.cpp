/*
 * Binds the platform's window and autostart bodies into the command routing, then checks that no
 * row is left without a body. Window bodies resolve the caller's label to its window inside
 * views.with_web. A success without a value is answered as the JSON text null; booleans are
 * answered as true or false. make_bridge turns the handler into the web-view shell's invoke
 * callback.
 */
#include "shell/app/bridge.h"

#include <stdexcept>
#include <string>

#include "base/diag.h"
#include "shell/app/platform_web_views.h"
#include "shell/tray_menu.h"

namespace bv::shell::app {
namespace {

using WindowOp = std::function<Result<std::string>(platform::WebShell&, const std::string&)>;

// Each body looks the web shell up per call, so it never holds the shell across calls.
CommandBody window_command(PlatformWebViews& views, WindowOp op) {
  // views is captured by reference, so it must outlive every call of the returned body.
  return [&views, op = std::move(op)](const Args& args) -> Result<std::string> {
    const std::string& label = args.caller().label;
    // This unavailable error is the answer whenever with_web does not run the callback.
    Result<std::string> result = fail("the program is closing", ErrorCode::unavailable);
    views.with_web([&](platform::WebShell& web) {
      const std::string window = web.window_of(label);
      if (window.empty()) {
        // An empty window name means the label names no known web view.
        result = fail("web view `" + label + "` not found", ErrorCode::not_found);
        return;
      }
      result = op(web, window);
    });
    return result;
  };
}

// Maps a success without a value to the JSON text null and passes an error through unchanged.
Result<std::string> done(Result<void> r) {
  if (!r) return std::unexpected(r.error());
  return std::string("null");
}

}  // namespace

void install_platform_commands(InvokeHandler& handler, PlatformWebViews& views,
                               platform::LauncherInfo launcher,
                               std::function<bool()> status_area_present) {
  const auto bind = handler.binder(Owner::platform);
  bind(Command::window_close,
       window_command(views, [&views](platform::WebShell&, const std::string& window) {
         // Closed after the answer: the calling page goes with the window, and the
         // bridge message that asked must not be torn down under its own handler.
         return done(views.post([&views, window] {
           // The queued job fetches the web shell again because it runs later, when the shell may
           // be gone.
           views.with_web([&](platform::WebShell& web) {
             if (auto closed = web.close(window); !closed) {
               diag("Could not close the window: {}", closed.error().text);
             }
           });
         }));
       }));
  bind(Command::window_hide,
       window_command(views, [status_area_present = std::move(status_area_present)](
                                 platform::WebShell& web, const std::string& window) {
         // An empty function counts as no status area, so hide falls back to minimise.
         if (!status_area_present || !status_area_present()) {
           diag("{}", kNoStatusAreaToHide);
           return done(web.minimize_window(window));
         }
         return done(web.hide_window(window));
       }));
  bind(Command::window_minimize,
       window_command(views, [](platform::WebShell& web, const std::string& window) {
         return done(web.minimize_window(window));
       }));
  bind(Command::window_start_dragging,
       window_command(views, [](platform::WebShell& web, const std::string& window) {
         return done(web.start_dragging_window(window));
       }));
  // Both maximise rows share one body.
  for (Command key : {Command::window_toggle_maximize, Command::window_internal_toggle_maximize}) {
    bind(key, window_command(views, [](platform::WebShell& web, const std::string& window) {
           return done(web.toggle_maximize_window(window));
         }));
  }
  bind(Command::window_is_maximized,
       window_command(
           views, [](platform::WebShell& web, const std::string& window) -> Result<std::string> {
             auto maximized = web.is_window_maximized(window);
             if (!maximized) return std::unexpected(maximized.error());
             return std::string(*maximized ? "true" : "false");
           }));

  // Each autostart body holds its own copy of launcher.
  bind(Command::autostart_enable,
       [launcher](const Args&) { return done(platform::autostart_enable(launcher)); });
  bind(Command::autostart_disable,
       [launcher](const Args&) { return done(platform::autostart_disable(launcher)); });
  bind(Command::autostart_is_enabled, [launcher](const Args&) -> Result<std::string> {
    auto enabled = platform::autostart_is_enabled(launcher);
    if (!enabled) return std::unexpected(enabled.error());
    return std::string(*enabled ? "true" : "false");
  });
}

void install_commands(InvokeHandler& handler, CommandParts parts) {
  install_shell_commands(handler, parts.shell, std::move(parts.toggle_dev_window));
  install_library_commands(handler, parts.subsystems, parts.blocking,
                           std::move(parts.api_base_url));
  install_account_commands(handler, parts.subsystems, std::move(parts.sign_in));
  install_update_commands(handler, parts.subsystems, parts.app_update);
  install_platform_commands(handler, parts.views, std::move(parts.launcher),
                            std::move(parts.status_area_present));
  // Any row still unbound after every owner ran stops start-up. For example, missing rows a and b
  // throw "commands without a body: a b".
  if (const auto missing = handler.unbound(); !missing.empty()) {
    std::string names;
    for (std::string_view name : missing) names += " " + std::string(name);
    throw std::logic_error("commands without a body:" + names);
  }
}

platform::InvokeHandler make_bridge(const InvokeHandler& handler) {
  // handler is captured by reference and must outlive the returned bridge function.
  return [&handler](platform::Invocation invocation, platform::Reply reply) {
    handler.invoke(std::move(invocation), std::move(reply));
  };
}

}  // namespace bv::shell::app
