#include "shell/app/bridge.h"

#include <string>

#include "base/diag.h"
#include "shell/app/platform_web_views.h"

namespace bv::shell::app {
namespace {

// The label of the web view whose call is being dispatched on this thread. Window commands run
// on the main thread inside the dispatch (they are main-thread commands), so they find it here;
// the page cannot name it.
thread_local const std::string* t_calling_label = nullptr;

class CallingView {
 public:
  explicit CallingView(const std::string& label) : previous_(t_calling_label) {
    t_calling_label = &label;
  }
  ~CallingView() { t_calling_label = previous_; }
  CallingView(const CallingView&) = delete;
  CallingView& operator=(const CallingView&) = delete;

 private:
  const std::string* previous_;
};

using WindowOp = std::function<Result<std::string>(platform::WebShell&, const std::string&)>;

CommandBody window_command(PlatformWebViews& views, WindowOp op) {
  return [&views, op = std::move(op)](const Args&) -> Result<std::string> {
    if (!t_calling_label) return fail("the calling web view is unknown", ErrorCode::not_found);
    const std::string label = *t_calling_label;
    Result<std::string> result = fail("the program is closing", ErrorCode::unavailable);
    views.with_web([&](platform::WebShell& web) {
      const std::string window = web.window_of(label);
      if (window.empty()) {
        result = fail("web view `" + label + "` not found", ErrorCode::not_found);
        return;
      }
      result = op(web, window);
    });
    return result;
  };
}

Result<std::string> done(Result<void> r) {
  if (!r) return std::unexpected(r.error());
  return std::string("null");
}

}  // namespace

void install_platform_commands(InvokeHandler& handler, PlatformWebViews& views,
                               platform::LauncherInfo launcher) {
  handler.set_body("window:close",
                   window_command(views, [&views](platform::WebShell&, const std::string& window) {
                     // Closed after the answer: the calling page goes with the window, and the
                     // bridge message that asked must not be torn down under its own handler.
                     return done(views.post([&views, window] {
                       views.with_web([&](platform::WebShell& web) {
                         if (auto closed = web.close(window); !closed) {
                           bv::diag("Could not close the window: {}", closed.error().text);
                         }
                       });
                     }));
                   }));
  handler.set_body("window:hide",
                   window_command(views, [](platform::WebShell& web, const std::string& window) {
                     return done(web.hide_window(window));
                   }));
  handler.set_body("window:minimize",
                   window_command(views, [](platform::WebShell& web, const std::string& window) {
                     return done(web.minimize_window(window));
                   }));
  handler.set_body("window:start_dragging",
                   window_command(views, [](platform::WebShell& web, const std::string& window) {
                     return done(web.start_dragging_window(window));
                   }));
  for (const char* name : {"window:toggle_maximize", "window:internal_toggle_maximize"}) {
    handler.set_body(name,
                     window_command(views, [](platform::WebShell& web, const std::string& window) {
                       return done(web.toggle_maximize_window(window));
                     }));
  }
  handler.set_body(
      "window:is_maximized",
      window_command(views,
                     [](platform::WebShell& web, const std::string& window) -> Result<std::string> {
                       auto maximized = web.is_window_maximized(window);
                       if (!maximized) return std::unexpected(maximized.error());
                       return std::string(*maximized ? "true" : "false");
                     }));

  // The autostart entry is a file of the user's: written from a task, not the main thread.
  handler.set_body(
      "autostart:enable",
      [launcher](const Args&) { return done(platform::autostart_enable(launcher)); }, Runs::task);
  handler.set_body(
      "autostart:disable",
      [launcher](const Args&) { return done(platform::autostart_disable(launcher)); }, Runs::task);
  handler.set_body(
      "autostart:is_enabled",
      [launcher](const Args&) -> Result<std::string> {
        auto enabled = platform::autostart_is_enabled(launcher);
        if (!enabled) return std::unexpected(enabled.error());
        return std::string(*enabled ? "true" : "false");
      },
      Runs::task);
}

platform::InvokeHandler make_bridge(const InvokeHandler& handler) {
  return [&handler](platform::Invocation invocation, platform::Reply reply) {
    const std::string label = invocation.label;
    CallingView calling(label);
    handler.invoke(std::move(invocation), std::move(reply));
  };
}

}  // namespace bv::shell::app
