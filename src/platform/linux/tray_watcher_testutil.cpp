/*
 * Stands in for a desktop tray host in tests: it registers a StatusNotifierWatcher object on the
 * session bus, takes the watcher name, and records the last icon that registers. The constructor
 * is the only setup; `on_call` and `on_get` are GDBus callbacks run from the default main context,
 * so a test must iterate that context for registrations to arrive. `call` is the single path to
 * the icon: `property`, `menu_items` and `click` all build on it, reading the icon's Menu path and
 * then its dbusmenu layout or sending a click event.
 */
#include "platform/linux/tray_watcher_testutil.h"

#include <chrono>

#include "base/poll_testutil.h"

namespace bv::platform::testutil {

namespace {

// Parsed in the constructor, where only its first and only interface is registered: two methods
// each taking one string, three read-only properties, and one signal.
constexpr const char* kWatcherXml =
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
    "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
    "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
    "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
    "<property name='ProtocolVersion' type='i' access='read'/>"
    "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
    "</interface></node>";

// How long one call to the icon may take (widened by the tests' time scale): `call` waits for the
// answer or this, and it is shorter than the tests' own waits so that a retry still fits in them.
int call_timeout_ms() {
  return static_cast<int>(bv::testutil::scaled(std::chrono::seconds(30)).count());
}

}  // namespace

// Without a session bus the constructor returns at once, `connected()` stays false and every later
// call fails with "no icon registered". The object is registered before the name is requested, so
// a call that follows the name's acquisition finds it served. The REPLACE flag asks to take the
// name from a current owner that allows replacement.
TrayWatcher::TrayWatcher(Events events) : events_(std::move(events)) {
  bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus_) return;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  // `on_call` serves methods and `on_get` serves properties; there is no setter, so every property
  // stays read-only.
  static const GDBusInterfaceVTable vtable = {
      &TrayWatcher::on_call, &TrayWatcher::on_get, nullptr, {}};
  object_ = g_dbus_connection_register_object(bus_.get(), "/StatusNotifierWatcher",
                                              info->interfaces[0], &vtable, this, nullptr, nullptr);
  g_dbus_node_info_unref(info);
  name_ = g_bus_own_name_on_connection(
      bus_.get(), "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_REPLACE,
      [](GDBusConnection*, const gchar*, gpointer data) {
        // Runs when the name is acquired; no handler is given for losing it, so `owned_` never
        // turns false again.
        auto* self = static_cast<TrayWatcher*>(data);
        self->owned_ = true;
        if (self->events_.ready) self->events_.ready();
      },
      nullptr, this, nullptr);
}

// Nothing was registered when there was no bus, so there is nothing to undo; `bus_` itself is
// released by its owning pointer.
TrayWatcher::~TrayWatcher() {
  if (!bus_) return;
  g_bus_unown_name(name_);
  g_dbus_connection_unregister_object(bus_.get(), object_);
}

// Both declared methods take a single string, borrowed with "&s" and valid only during this call.
// Only an item's registration is recorded: the sender is the caller's bus name, and an argument
// that is not an object path (an icon may pass its bus name instead) falls back to
// "/StatusNotifierItem". A later registration replaces the earlier one. A host's registration is
// only answered, and every call gets an empty reply.
void TrayWatcher::on_call(GDBusConnection*, const gchar* from, const gchar*, const gchar*,
                          const gchar* method, GVariant* params, GDBusMethodInvocation* call,
                          gpointer data) {
  auto* self = static_cast<TrayWatcher*>(data);
  const gchar* arg = nullptr;
  g_variant_get(params, "(&s)", &arg);
  if (g_str_equal(method, "RegisterStatusNotifierItem")) {
    self->sender_ = from;
    self->path_ = arg[0] == '/' ? arg : "/StatusNotifierItem";
    if (self->events_.item) self->events_.item(self->sender_, self->path_);
  }
  g_dbus_method_invocation_return_value(call, nullptr);
}

// Reports a host as always present and protocol version 0; any other property, which can only be
// the item list, reads as an empty string array.
GVariant* TrayWatcher::on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar* property, GError**, gpointer) {
  if (g_str_equal(property, "IsStatusNotifierHostRegistered")) return g_variant_new_boolean(1);
  if (g_str_equal(property, "ProtocolVersion")) return g_variant_new_int32(0);
  return g_variant_new_strv(nullptr, 0);
}

// `pending` lives on this frame, which the wait loop keeps alive until the callback has written to
// it. When there is no bus or no icon, a floating `args` is sunk and dropped so that it does not
// leak.
GVariantPtr TrayWatcher::call(const std::string& object, const char* iface, const char* method,
                              GVariant* args, std::string* error) {
  struct Pending {
    GVariant* result = nullptr;
    GError* error = nullptr;
    bool done = false;
  } pending;
  if (!bus_ || sender_.empty()) {
    if (args) g_variant_unref(g_variant_ref_sink(args));
    if (error) *error = "no icon registered";
    return nullptr;
  }
  g_dbus_connection_call(
      bus_.get(), sender_.c_str(), object.c_str(), iface, method, args, nullptr,
      G_DBUS_CALL_FLAGS_NONE, call_timeout_ms(), nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        p->result = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &p->error);
        p->done = true;
      },
      &pending);
  // The call ends by its timeout at the latest.
  while (!pending.done) g_main_context_iteration(nullptr, TRUE);
  // Takes ownership of the error so it is freed; on failure the result is null and so is the
  // returned pointer.
  const GErrorPtr failed(pending.error);
  if (failed && error) *error = failed->message;
  return GVariantPtr(pending.result);
}

// Properties.Get replies with a tuple holding one variant; its first child is unwrapped to reach
// the value. Any other type, or a failed call, yields "".
std::string TrayWatcher::property(const char* name, std::string* error) {
  const GVariantPtr r = call(path_, "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), error);
  if (!r) return "";
  const GVariantPtr v(g_variant_get_child_value(r.get(), 0));
  const GVariantPtr value(g_variant_get_variant(v.get()));
  return g_variant_is_of_type(value.get(), G_VARIANT_TYPE_STRING) ||
                 g_variant_is_of_type(value.get(), G_VARIANT_TYPE_OBJECT_PATH)
             ? g_variant_get_string(value.get(), nullptr)
             : "";
}

// An empty menu path gives none without touching `error`. GetLayout(0, -1, []) asks for the whole
// tree under the root; the reply is (revision, (id, properties, children)), so child 1 is the root
// and its child 2 the array of boxed children. Only these top-level children are read; one without
// a "label" is skipped, and a label seen twice keeps the later id.
std::optional<std::map<std::string, std::int32_t>> TrayWatcher::menu_items(const std::string& menu,
                                                                           std::string* error) {
  if (menu.empty()) return std::nullopt;
  const GVariantPtr layout =
      call(menu, "com.canonical.dbusmenu", "GetLayout",
           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), error);
  if (!layout) return std::nullopt;
  std::map<std::string, std::int32_t> ids;
  const GVariantPtr root(g_variant_get_child_value(layout.get(), 1));
  const GVariantPtr children(g_variant_get_child_value(root.get(), 2));
  for (gsize i = 0; i < g_variant_n_children(children.get()); ++i) {
    const GVariantPtr boxed(g_variant_get_child_value(children.get(), i));
    const GVariantPtr entry(g_variant_get_variant(boxed.get()));
    gint32 id = 0;
    g_variant_get_child(entry.get(), 0, "i", &id);
    const GVariantPtr props(g_variant_get_child_value(entry.get(), 1));
    const char* label = nullptr;
    if (g_variant_lookup(props.get(), "label", "&s", &label)) ids[label] = id;
  }
  return ids;
}

// Reads the icon's Menu object path first; when that cannot be read, the empty path makes the
// result none.
std::optional<std::map<std::string, std::int32_t>> TrayWatcher::menu_items(std::string* error) {
  return menu_items(property("Menu", error), error);
}

// Sends dbusmenu's Event with the entry's id, "clicked", an int32 0 as data and timestamp 0;
// success means only that a reply came back.
bool TrayWatcher::click(const std::string& label, std::string* error) {
  if (sender_.empty()) {
    if (error) *error = "no icon registered";
    return false;
  }
  const std::string menu = property("Menu", error);
  const auto ids = menu_items(menu, error);
  if (!ids) return false;
  const auto it = ids->find(label);
  if (it == ids->end()) {
    if (error) *error = "no menu item " + label;
    return false;
  }
  return call(menu, "com.canonical.dbusmenu", "Event",
              g_variant_new("(isvu)", it->second, "clicked", g_variant_new_int32(0), 0u),
              error) != nullptr;
}

}  // namespace bv::platform::testutil
