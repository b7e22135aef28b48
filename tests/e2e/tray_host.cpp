// A stand-in for the desktop's tray host in the end-to-end tests: it owns the StatusNotifier
// watcher name on the test's private session bus and reports on standard output
//   ready                      once the name is owned
//   item <bus name> <path>     when an icon registers
//   clicked <label>            after a "click <label>" line on standard input reached the menu
//   error <text>               when a click cannot be delivered
// It ends when standard input closes.
#include <gio/gio.h>

#include <cstdio>
#include <map>
#include <string>

namespace {

constexpr const char* kWatcherXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "</interface></node>";

GDBusConnection* bus = nullptr;
GMainLoop* loop = nullptr;
std::string item_sender, item_path;

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void on_call(GDBusConnection*, const gchar* from, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* call, gpointer) {
  const gchar* arg = nullptr;
  g_variant_get(params, "(&s)", &arg);
  if (g_str_equal(method, "RegisterStatusNotifierItem")) {
    item_sender = from;
    item_path = arg[0] == '/' ? arg : "/StatusNotifierItem";
    say("item " + item_sender + " " + item_path);
  }
  g_dbus_method_invocation_return_value(call, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                 GError**, gpointer) {
  if (g_str_equal(property, "IsStatusNotifierHostRegistered")) return g_variant_new_boolean(1);
  if (g_str_equal(property, "ProtocolVersion")) return g_variant_new_int32(0);
  return g_variant_new_strv(nullptr, 0);
}

GVariant* call(const std::string& path, const char* iface, const char* method, GVariant* args) {
  GError* error = nullptr;
  GVariant* r =
      g_dbus_connection_call_sync(bus, item_sender.c_str(), path.c_str(), iface, method, args,
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (error) {
    say(std::string("error ") + error->message);
    g_error_free(error);
  }
  return r;
}

void click(const std::string& label) {
  if (item_sender.empty()) return say("error no icon registered");
  GVariant* r = call(item_path, "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
  if (!r) return;
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  std::string menu = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  g_variant_unref(r);
  GVariant* layout = call(menu, "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!layout) return;
  std::map<std::string, gint32> ids;
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* entry = g_variant_get_variant(boxed);
    gint32 id = 0;
    g_variant_get_child(entry, 0, "i", &id);
    GVariant* props = g_variant_get_child_value(entry, 1);
    const char* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text)) ids[text] = id;
    g_variant_unref(props);
    g_variant_unref(entry);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  auto it = ids.find(label);
  if (it == ids.end()) return say("error no menu item " + label);
  GVariant* done = call(menu, "com.canonical.dbusmenu", "Event",
                        g_variant_new("(isvu)", it->second, "clicked", g_variant_new_int32(0), 0u));
  if (!done) return;
  g_variant_unref(done);
  say("clicked " + label);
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
    if (text.rfind("click ", 0) == 0) click(text.substr(6));
  }
  return TRUE;
}

}  // namespace

int main() {
  GError* error = nullptr;
  bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "no session bus: %s\n", error ? error->message : "?");
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {&on_call, &on_get, nullptr, {}};
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &vtable,
                                    nullptr, nullptr, nullptr);
  g_dbus_node_info_unref(info);
  loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name_on_connection(
      bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_REPLACE,
      [](GDBusConnection*, const gchar*, gpointer) { say("ready"); }, nullptr, nullptr, nullptr);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), &on_input, nullptr);
  g_main_loop_run(loop);
  return 0;
}
