// A stand-in desktop for the end-to-end tests, on the test's private session bus: a notification service
// that records every notification, and a tray watcher that records every tray icon that registers (so the
// test can reach the icon's menu). Each record is one tab-separated line in the file given as argument.
// SIGUSR1 takes the tray watcher off the bus, as on a desktop without a tray host, and the next one puts it
// back (recorded as "watcher\tgone" and "watcher\tback").

#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <string>

namespace {

// The Notifications interface comes first and the watcher second, because main registers
// interfaces[0] and interfaces[1] in that order.
constexpr const char* kInterfaces = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
  </interface>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)XML";

// Opened in append mode by main before the loop runs, so runs that share a file add to it.
FILE* records = nullptr;
// Notification ids handed out in order from 1; each Notify takes the next one.
guint32 next_id = 1;

// Flushed at once so the test can read each line as soon as it is recorded.
void record(const std::string& line) {
  std::fputs((line + "\n").c_str(), records);
  std::fflush(records);
}

// Serves both registered objects, telling methods apart by name alone, since the object path and
// interface arguments are ignored.
void on_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
             const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  const std::string name = method;
  if (name == "Notify") {
    const gchar *summary = nullptr, *body = nullptr;
    // Children 3 and 4 are the fourth and fifth Notify arguments, summary and body; "&s" borrows
    // the strings from parameters without copying.
    g_variant_get_child(parameters, 3, "&s", &summary);
    g_variant_get_child(parameters, 4, "&s", &body);
    record(std::string("notify\t") + summary + "\t" + body);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", next_id++));
  } else if (name == "GetCapabilities") {
    const gchar* capabilities[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", capabilities));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "e2e", "zelquin", "1", "1.2"));
  } else if (name == "RegisterStatusNotifierItem") {
    const gchar* item = nullptr;
    g_variant_get(parameters, "(&s)", &item);
    // The sender's bus name is recorded with the item's argument so the test can reach the icon on
    // that connection.
    record(std::string("tray\t") + sender + "\t" + item);
    // A null destination broadcasts the registration signal to every listener on the bus.
    g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher",
                                  "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", item), nullptr);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else {
    // CloseNotification, RegisterStatusNotifierHost and any other method get an empty reply.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

// RegisteredStatusNotifierItems, and any other property name, reads as an empty string list: items
// are recorded, not kept.
GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                      GError**, gpointer) {
  const std::string name = property;
  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (name == "ProtocolVersion") return g_variant_new_int32(0);
  return g_variant_new_strv(nullptr, 0);
}

// Counts names acquired at start; reaching 2 means both services are on the bus.
int owned = 0;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: zelquin-e2e-desktop-bus RECORD-FILE\n");
    return 2;
  }
  records = std::fopen(argv[1], "a");
  if (records == nullptr) return 1;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterfaces, &error);
  // One vtable for both objects: calls go to on_call, property reads to on_property, and no
  // property can be set.
  static const GDBusInterfaceVTable vtable = {on_call, on_property, nullptr, {}};
  g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable,
                                    nullptr, nullptr, nullptr);
  g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[1], &vtable, nullptr,
                                    nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // The unary + turns the captureless lambda into the plain function pointer GLib needs, which is
  // why the signal handler below reaches its state through statics instead of captures.
  auto acquired = +[](GDBusConnection*, const gchar*, gpointer) {
    // "ready" prints once, when the second name arrives; a later re-own of the watcher uses its
    // own callback and leaves owned alone.
    if (++owned == 2) {
      std::printf("ready\n");
      std::fflush(stdout);
    }
  };
  // Losing or failing to get either name ends the process with status 1.
  auto lost = +[](GDBusConnection*, const gchar* name, gpointer) {
    std::fprintf(stderr, "cannot own %s\n", name);
    std::exit(1);
  };
  g_bus_own_name_on_connection(bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE, acquired,
                               lost, nullptr, nullptr);
  static guint watcher = 0;
  static GDBusConnection* connection = bus;
  static GBusNameLostCallback on_lost = lost;
  watcher = g_bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                         acquired, lost, nullptr, nullptr);
  g_unix_signal_add(
      SIGUSR1,
      +[](gpointer) -> gboolean {
        // A nonzero id means the watcher name is owned, so each signal flips between giving it up
        // and asking for it again.
        if (watcher != 0) {
          g_bus_unown_name(watcher);
          watcher = 0;
          record("watcher\tgone");
        } else {
          // "watcher\tback" is recorded only once the name is acquired again, and losing it still
          // ends the process.
          watcher = g_bus_own_name_on_connection(
              connection, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
              +[](GDBusConnection*, const gchar*, gpointer) { record("watcher\tback"); }, on_lost, nullptr,
              nullptr);
        }
        // Keeps the handler installed so every later SIGUSR1 toggles again.
        return G_SOURCE_CONTINUE;
      },
      nullptr);
  g_main_loop_run(loop);
  return 0;
}
