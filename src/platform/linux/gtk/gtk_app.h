#pragma once
// The GTK 3 / WebKitGTK 4.1 application: one instance per session (GApplication on the session
// bus), the web-view shell of web_shell.h, and the event loop.
#include <functional>
#include <string>
#include <vector>

#include "platform/web_shell.h"
#include "runtime/main_queue.h"

namespace bv::platform::gtk {

struct AppOptions {
  std::string app_id;     // a D-Bus name, e.g. "com.brivanovesk.desktop"
  std::string data_dir;   // persistent web data (cookies, local storage) goes below it
  std::string cache_dir;  // web caches
  AssetProvider assets;   // the program's own pages
  std::string csp;        // Content-Security-Policy header of every own page
  runtime::MainQueue* main_queue = nullptr;  // the program's main-thread queue (required)
};

struct AppCallbacks {
  // The first start, on the main thread once the event loop is ready; `args` without argv[0].
  // The shell lives until `run_app` returns.
  std::function<void(WebShell& shell, std::vector<std::string> args)> on_start;
  // A later start of the program in the same session, with its arguments, working folder and the
  // activation token the desktop gave it (empty when none); that process exits 0 as soon as this
  // returns and creates no window. The first window brought forward meanwhile
  // (WebShell::focus_window) comes forward with that token.
  std::function<void(std::vector<std::string> args, std::string cwd, std::string activation_token)>
      on_second_instance;
  // The exit event: once, on the main thread, before windows are torn down.
  std::function<void()> on_exit;
};

// Runs the application; returns the process exit status.
int run_app(int argc, char** argv, AppOptions options, AppCallbacks callbacks);

// Asks the running application to exit with `code` (main thread). The exit event runs first.
void request_exit(int code);

// True once the application is exiting because it received SIGTERM (main thread).
[[nodiscard]] bool exit_requested_by_termination();

}  // namespace bv::platform::gtk
