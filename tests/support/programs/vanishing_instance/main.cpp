// An instance of the application that is just ending, on the session bus it is started on: it owns
// the name given (the application's id), prints "ready" once the name is its own, and at the first
// method call anyone makes to it ends at once without answering, as a window does that is closing
// while the next launch asks it for its actions.
//
//   kalvoro-test-vanishing-instance <bus name>
#include <cstdio>
#include <unistd.h>

#include <gio/gio.h>

namespace {

GDBusMessage* on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
    std::printf("asked %s.%s, ending without an answer\n", g_dbus_message_get_interface(message),
                g_dbus_message_get_member(message));
    std::fflush(stdout);
    _exit(0);
  }
  return message;
}

void on_acquired(GDBusConnection*, const gchar*, gpointer) {
  std::printf("ready\n");
  std::fflush(stdout);
}

void on_lost(GDBusConnection*, const gchar* name, gpointer loop) {
  std::fprintf(stderr, "kalvoro-test-vanishing-instance: %s is not ours\n", name);
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kalvoro-test-vanishing-instance <bus name>\n");
    return 2;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "kalvoro-test-vanishing-instance: %s\n", error->message);
    return 1;
  }
  g_dbus_connection_add_filter(bus, on_message, nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name_on_connection(bus, argv[1], G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, on_acquired, on_lost, loop, nullptr);
  g_main_loop_run(loop);
  return 1;
}
