// A stand-in for the desktop's notification service on the session bus it is started on: it owns
// org.freedesktop.Notifications, answers as a server does, and prints every notification it is asked
// to show as one JSON line {"app", "summary", "body"} on its output. "ready" comes first, once the
// name is its own; it serves until it is ended.
#include <cstdio>
#include <string>

#include <gio/gio.h>

namespace {

// main parses this XML and registers its interface, so GDBus checks each call's arguments against
// it before on_call runs. The argument order and types here must match the indexes and formats
// on_call reads and the tuples it returns.
constexpr const char* kInterface = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

// The last id handed out. It is raised before use, so the first id is 1 and 0 stays free to mean
// "replaces nothing". Calls arrive through the one main loop, so it needs no lock.
guint32 shown = 0;

std::string quoted(const char* text) {
  std::string out = "\"";
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; ++p) {
    if (*p == '"' || *p == '\\') {
      out += '\\';
      out += static_cast<char>(*p);
    } else if (*p < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", *p);
      out += esc;
    } else {
      out += static_cast<char>(*p);
    }
  }
  return out + "\"";
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* args,
             GDBusMethodInvocation* call, gpointer) {
  const std::string name = method;
  if (name == "Notify") {
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    // "&s" borrows the string from args without copying, so nothing is freed and the pointers hold
    // only while args lives.
    g_variant_get_child(args, 0, "&s", &app);
    g_variant_get_child(args, 1, "u", &replaces);
    g_variant_get_child(args, 2, "&s", &icon);
    g_variant_get_child(args, 3, "&s", &summary);
    g_variant_get_child(args, 4, "&s", &body);
    std::printf("{\"app\":%s,\"summary\":%s,\"body\":%s}\n", quoted(app).c_str(), quoted(summary).c_str(),
                quoted(body).c_str());
    // Output to a pipe is block-buffered, so without the flush a reader would wait. Flushing
    // before the reply means the line is out before the caller has its id.
    std::fflush(stdout);
    // Two new notifications get 1 and 2; one that replaces 1 gets 1 back and leaves the counter at
    // 2.
    g_dbus_method_invocation_return_value(call, g_variant_new("(u)", replaces ? replaces : ++shown));
  } else if (name == "CloseNotification") {
    g_dbus_method_invocation_return_value(call, nullptr);
  } else if (name == "GetCapabilities") {
    const gchar* caps[] = {"body", "actions", nullptr};
    g_dbus_method_invocation_return_value(call, g_variant_new("(^as)", caps));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(call, g_variant_new("(ssss)", "kalvoro-test-notifications", "Kalvoro", "1", "1.2"));
  } else {
    g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
  }
}

}  // namespace

int main() {
  GError* error = nullptr;
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kInterface, &error);
  if (!info) {
    std::fprintf(stderr, "kalvoro-test-notifications: %s\n", error->message);
    return 1;
  }
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "kalvoro-test-notifications: no session bus: %s\n", error->message);
    return 1;
  }
  static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
  // The object is registered before the name is requested, so a client that sees the name owned
  // finds it answering.
  if (!g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, nullptr,
                                         nullptr, &error)) {
    std::fprintf(stderr, "kalvoro-test-notifications: %s\n", error->message);
    return 1;
  }
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Without queueing, a name already owned goes straight to the lost handler, which ends the loop
  // and leads to exit code 1. Both handlers run from the loop, so "ready" cannot appear before it
  // starts.
  g_bus_own_name_on_connection(
      bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection*, const gchar*, gpointer) {
        std::printf("ready\n");
        std::fflush(stdout);
      },
      [](GDBusConnection*, const gchar*, gpointer l) {
        std::fprintf(stderr, "kalvoro-test-notifications: the name is someone else's\n");
        g_main_loop_quit(static_cast<GMainLoop*>(l));
      },
      loop, nullptr);
  g_main_loop_run(loop);
  return 1;
}
