#pragma once
// For the GUI tests: runs the default main context until a condition holds, and finds the
// windows that the code under test opened.
#include <glib.h>
#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <thread>

#include "base/poll_testutil.h"

namespace bv::platform::testutil {

// Iterates the default main context until `pred` holds; false when `limit` (widened by the
// tests' time scale) passes first.
template <class Pred>
bool spin_until(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + bv::testutil::scaled(limit);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Iterates the default main context until `answer` is ready (a call waiting on the main thread).
template <class T>
bool spin_until_ready(const std::future<T>& answer) {
  return spin_until(
      [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
}

// The visible top-level window of `type` with exactly `title`, or nullptr.
inline GtkWidget* find_window(GType type, const char* title) {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* found = nullptr;
  for (GList* w = windows; w; w = w->next) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(w->data, type) && gtk_widget_get_visible(GTK_WIDGET(w->data)) &&
        g_strcmp0(gtk_window_get_title(GTK_WINDOW(w->data)), title) == 0) {
      found = GTK_WIDGET(w->data);
    }
  }
  g_list_free(windows);
  return found;
}

}  // namespace bv::platform::testutil
