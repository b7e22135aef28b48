// A stand-in for the desktop's tray host in the end-to-end tests: it owns the StatusNotifier
// watcher name on the test's private session bus and reports on standard output
//   ready                      once the name is owned
//   item <bus name> <path>     when an icon registers
//   clicked <label>            after a "click <label>" line on standard input reached the menu
//   error <text>               when a click cannot be delivered
// It ends when standard input closes.
#include <gio/gio.h>

#include <cstdio>
#include <string>

#include "platform/linux/tray_watcher_testutil.h"

namespace {

using bv::platform::testutil::TrayWatcher;

GMainLoop* loop = nullptr;
TrayWatcher* watcher = nullptr;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  gsize length = 0;
  GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    g_main_loop_quit(loop);
    return FALSE;
  }
  if (line) {
    std::string text(line);
    g_free(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.rfind("click ", 0) == 0) {
      const std::string label = text.substr(6);
      std::string error;
      if (watcher->click(label, &error)) {
        say("clicked " + label);
      } else {
        say("error " + error);
      }
    }
  }
  return TRUE;
}

}  // namespace

int main() {
  TrayWatcher tray({.ready = [] { say("ready"); },
                    .item = [](const std::string& sender,
                               const std::string& path) { say("item " + sender + " " + path); }});
  if (!tray.connected()) {
    std::fprintf(stderr, "no session bus\n");
    return 1;
  }
  watcher = &tray;
  loop = g_main_loop_new(nullptr, FALSE);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), &on_input, nullptr);
  g_main_loop_run(loop);
  return 0;
}
