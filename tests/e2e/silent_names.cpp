// A stand-in for a session service that has taken its bus name and never answers (a keyring
// daemon or an accessibility bus launcher that hangs): it owns each bus name given as an argument
// on the session bus, prints "ready" once it owns them all, and drops every call sent to it, so
// that each caller waits for its own time limit. It ends when standard input closes (or reads a
// line).
#include <gio/gio.h>

#include <cstdio>

namespace {

GMainLoop* loop = nullptr;
int names_left = 0;

// Runs on GDBus's own thread, before any handler: a call dropped here is never answered.
GDBusMessage* drop_calls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

void on_acquired(GDBusConnection*, const gchar*, gpointer) {
  if (--names_left == 0) {
    std::printf("ready\n");
    std::fflush(stdout);
  }
}

void on_lost(GDBusConnection*, const gchar* name, gpointer) {
  std::fprintf(stderr, "could not own %s\n", name);
  g_main_loop_quit(loop);
}

gboolean on_input(GIOChannel*, GIOCondition, gpointer) {
  g_main_loop_quit(loop);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s BUS_NAME...\n", argv[0]);
    return 2;
  }
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) {
    std::fprintf(stderr, "no session bus\n");
    return 1;
  }
  g_dbus_connection_add_filter(bus, &drop_calls, nullptr, nullptr);
  loop = g_main_loop_new(nullptr, FALSE);
  names_left = argc - 1;
  for (int i = 1; i < argc; ++i) {
    g_bus_own_name_on_connection(bus, argv[i], G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, &on_acquired,
                                 &on_lost, nullptr, nullptr);
  }
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), &on_input, nullptr);
  g_main_loop_run(loop);
  return 0;
}
