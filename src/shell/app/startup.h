#pragma once
// The program's start-up before its event loop, step by step for `main`: the running program's
// parts, the application context, the command bodies, and what the event loop is given.
#include <string>

#include "platform/linux/gtk/gtk_app.h"
#include "shell/app/app.h"

namespace bv::shell::app {

// A start-up failure before any window exists: the message on stderr, then kFatalExitStatus.
[[noreturn]] void fatal(const std::string& message);

// The website's sign-in request and its outside links go to the default browser.
[[nodiscard]] WebsiteHooks browser_hooks();

// The self-update's slot, empty. An install that starts the program again ends this one with
// status 0 through the exit path, on the main thread (the command that asked is answered first).
void create_app_update(App& app);

// The application context, on a thread of its own with an 8 MiB stack; then the program's icons
// and its launcher. A failure ends the process: a thread that cannot be started with
// kFatalExitStatus, a failed creation with 101.
void create_context(App& app);

// Binds every command's body to its row, with the test build's changes. A row left without a
// body is a fault of the program: it stops before any window exists.
void wire_commands(App& app);

// What the event loop is given: the per-user folders for website data (cookies and the pages'
// storage persist across runs), the own pages, and the callbacks of its start, a second start
// and its exit. On the first start the main window is created (hidden) and setup runs.
[[nodiscard]] platform::gtk::AppOptions app_options(App& app);
[[nodiscard]] platform::gtk::AppCallbacks app_callbacks(App& app);

}  // namespace bv::shell::app
