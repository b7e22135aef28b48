// Needs a display and a session bus (the test command gives both). A small StatusNotifier
// watcher in the test stands in for the desktop's tray host.
#include "platform/tray.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/linux/gtk/gui_testutil.h"

namespace bv::platform {
namespace {

using namespace std::chrono_literals;

using bv::platform::testutil::spin_until;

// How long a tray test waits for the bus before it gives up (spin_until widens it by the tests'
// time scale).
constexpr std::chrono::milliseconds kWait = 60s;

constexpr const char* kWatcherXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "</interface></node>";

struct Watcher {
  GDBusConnection* bus = nullptr;
  guint object = 0, name = 0;
  std::string sender, path;

  Watcher() {
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&Watcher::on_call, &Watcher::on_get, nullptr, {}};
    object = g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0],
                                               &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    name = g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher",
                                        G_BUS_NAME_OWNER_FLAGS_REPLACE, nullptr, nullptr, nullptr,
                                        nullptr);
  }
  ~Watcher() {
    if (!bus) return;
    g_bus_unown_name(name);
    g_dbus_connection_unregister_object(bus, object);
    g_object_unref(bus);
  }

  static void on_call(GDBusConnection*, const gchar* from, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* call,
                      gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    const gchar* arg = nullptr;
    g_variant_get(params, "(&s)", &arg);
    if (g_str_equal(method, "RegisterStatusNotifierItem")) {
      self->sender = from;
      self->path = arg[0] == '/' ? arg : "/StatusNotifierItem";
    }
    g_dbus_method_invocation_return_value(call, nullptr);
  }
  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* property, GError**, gpointer) {
    if (g_str_equal(property, "IsStatusNotifierHostRegistered")) return g_variant_new_boolean(1);
    if (g_str_equal(property, "ProtocolVersion")) return g_variant_new_int32(0);
    return g_variant_new_strv(nullptr, 0);
  }

  // Calls the registered item without blocking the loop that answers it. The call's own time-out
  // is shorter than the wait, so its answer never comes after the wait has given up on it.
  GVariant* call(const char* iface_path, const char* iface, const char* method, GVariant* args) {
    GVariant* result = nullptr;
    bool done = false;
    struct Ctx {
      GVariant** result;
      bool* done;
    } ctx{&result, &done};
    g_dbus_connection_call(
        bus, sender.c_str(), iface_path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE,
        static_cast<int>(bv::testutil::scaled(30s).count()), nullptr,
        [](GObject* src, GAsyncResult* res, gpointer d) {
          auto* c = static_cast<Ctx*>(d);
          *c->result = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, nullptr);
          *c->done = true;
        },
        &ctx);
    spin_until([&] { return done; }, kWait);
    return result;
  }

  std::string property(const char* name) {
    GVariant* r = call(path.c_str(), "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!r) return "";
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    std::string out = g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ||
                              g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                          ? g_variant_get_string(v, nullptr)
                          : "";
    g_variant_unref(v);
    g_variant_unref(r);
    return out;
  }
};

class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) GTEST_SKIP() << "no session bus";
    g_object_unref(bus);
    icon = std::filesystem::temp_directory_path() / "bv-tray-icon.png";
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 16, 16);
    gdk_pixbuf_fill(pixbuf, 0x3cd2ffff);
    gdk_pixbuf_save(pixbuf, icon.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
  }
  std::filesystem::path icon;
};

TEST_F(TrayTest, IconRegistersWithItsTitleAndMenuActionsArriveById) {
  Watcher watcher;
  ASSERT_TRUE(spin_until([&] { return watcher.name != 0; }, kWait));
  std::vector<std::string> chosen;
  auto tray = build_tray({.id = "bv-tray-test",
                          .icon_path = icon.string(),
                          .tooltip = "Brivano Vesk",
                          .items = {{"open", "Open"}, {"quit", "Quit"}},
                          .on_menu = [&](const std::string& id) { chosen.push_back(id); },
                          .activate_id = "open"});
  ASSERT_TRUE(tray) << tray.error().text;
  ASSERT_TRUE(spin_until([&] { return !watcher.sender.empty(); }, kWait));
  EXPECT_EQ(watcher.property("Id"), "bv-tray-test");
  EXPECT_EQ(watcher.property("Title"), "Brivano Vesk");
  EXPECT_EQ(watcher.property("Status"), "Active");
  std::string menu = watcher.property("Menu");
  ASSERT_FALSE(menu.empty());

  // Find the menu entries by their labels and click them the way a tray host does.
  GVariant* layout = watcher.call(menu.c_str(), "com.canonical.dbusmenu", "GetLayout",
                                  g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(layout, nullptr);
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::map<std::string, gint32> ids;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* item = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(item, 0, "i", &id);
    props = g_variant_get_child_value(item, 1);
    const char* label = nullptr;
    if (g_variant_lookup(props, "label", "&s", &label)) ids[label] = id;
    g_variant_unref(props);
    g_variant_unref(item);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  ASSERT_EQ(ids.size(), 2u);
  for (const char* label : {"Quit", "Open"}) {
    GVariant* r =
        watcher.call(menu.c_str(), "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", ids[label], "clicked", g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(r);
  }
  ASSERT_TRUE(spin_until([&] { return chosen.size() == 2; }, kWait));
  EXPECT_EQ(chosen, (std::vector<std::string>{"quit", "open"}));

  GVariant* r = watcher.call(watcher.path.c_str(), "org.kde.StatusNotifierItem",
                             "SecondaryActivate", g_variant_new("(ii)", 0, 0));
  if (r) g_variant_unref(r);
  EXPECT_TRUE(spin_until([&] { return chosen.size() == 3; }, kWait));
  EXPECT_EQ(chosen.back(), "open");
}

TEST_F(TrayTest, MissingIconIsAnError) {
  auto tray = build_tray({.id = "bv-tray-missing", .icon_path = "/nonexistent/icon.png"});
  ASSERT_FALSE(tray);
}

}  // namespace
}  // namespace bv::platform
