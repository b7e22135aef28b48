#pragma once
// WebShell over GTK 3 and WebKitGTK 4.1. Construct it on the main thread after GTK is initialised;
// it checks the calling thread of each call in debug and sanitizer builds.
#include <chrono>
#include <memory>
#include <string>

#include "platform/web_shell.h"
#include "runtime/main_queue.h"

typedef struct _GtkApplication GtkApplication;

namespace bv::platform::gtk {

struct ShellOptions {
  std::string data_dir;   // persistent web data; empty keeps everything in memory (tests)
  std::string cache_dir;  // web caches; empty keeps them in memory
  AssetProvider assets;
  std::string csp;
  GtkApplication* application = nullptr;  // windows are added to it when set
  // The program's main-thread queue: replies answered on other threads reach WebKit through it.
  // Required; it outlives the shell.
  runtime::MainQueue* main_queue = nullptr;
  // A web view's loads go out one at a time: one asked for while an earlier load of the same view
  // has not yet committed waits for that load this long at most, then goes anyway.
  std::chrono::milliseconds queued_load_wait{10000};
};

// How much of its page's address a bridge message carries, in UTF-16 code units: the relay sends
// no more (bridge_scripts.h), and the native side reads no more of a longer one. The start is all
// that tells an own page (kOwnOrigin) from another.
inline constexpr std::size_t kMaxBridgeAddress = 2048;

std::unique_ptr<WebShell> make_gtk_web_shell(ShellOptions options);

// Stops `post` from scheduling further tasks (at exit).
void shut_down_posting(WebShell& shell);

// The activation token (or startup-notification id) that the desktop gave for the request now
// being handled; the next `focus_window` presents its window with it, and only that one. Empty
// clears it. Main thread.
void set_activation_token(WebShell& shell, std::string token);

}  // namespace bv::platform::gtk
