#pragma once
// The developer connection window: a small framed window with the developer page, opened and
// closed by one toggle (F10 in any of the program's web views, the `toggle_dev` command, and
// `--dev` at start-up). Its failures go to standard error only.
#include <functional>
#include <string_view>

#include "base/result.h"
#include "platform/web_shell.h"

namespace bv::shell {

inline constexpr std::string_view kDevLabel = "dev";

// Label and page "dev", title "Brivano Vesk", 440 x 200, the system's frame, shown at once.
[[nodiscard]] platform::WindowSpec dev_window_spec();

// Called on the main thread with a newly opened developer window (its icon is set there).
using DevWindowCreated = std::function<void(platform::WebShell&, std::string_view window)>;

// The toggle itself, on the main thread: closes the developer window when it exists, else
// opens one.
[[nodiscard]] Result<void> toggle_dev_window_now(platform::WebShell& web,
                                                 const DevWindowCreated& created = {});

// Runs a closure with the web-view shell on the main thread, never waiting for it; false when it
// cannot (the program is closing).
using WithWebShell = std::function<bool(std::function<void(platform::WebShell&)>)>;

// The toggle as a task runs it: hands the toggle to the main thread, waits for it, and writes
// "Could not toggle the connection window: " and the error text to standard error when it
// fails. Never call it on the main thread.
void toggle_dev_window(const WithWebShell& with_web, const DevWindowCreated& created = {});

}  // namespace bv::shell
