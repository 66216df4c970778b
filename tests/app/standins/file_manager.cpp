// A stand-in for the desktop's file manager on a private session bus: it
// owns org.freedesktop.FileManager1 and writes the URIs of every ShowItems
// call, one a line, to the file named by its first argument. Prints "ready"
// once the name is its own.
#include <gio/gio.h>

#include <cstdio>
#include <string>

// Set in main before the bus is used. on_call reads it from here because the object is registered
// without user data.
static std::string shown_log;

// GDBus checks calls against this description. The argument types, a string list and a string,
// must agree with the format that on_call unpacks.
static const char* kXml =
    "<node><interface name='org.freedesktop.FileManager1'>"
    "<method name='ShowItems'><arg type='as' direction='in'/><arg type='s' direction='in'/></method>"
    "</interface></node>";

static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* params, GDBusMethodInvocation* inv, gpointer) {
  if (std::string(method) == "ShowItems") {
    GVariantIter* it = nullptr;
    const gchar* startup = nullptr;
    // The iterator is newly allocated and freed below, while `&s` only borrows the string from
    // `params`.
    g_variant_get(params, "(as&s)", &it, &startup);
    // Opened for appending and closed on each call, so the lines are in the file before the reply
    // goes out. If opening fails, the call is still answered.
    FILE* f = std::fopen(shown_log.c_str(), "a");
    const gchar* uri;
    while (g_variant_iter_loop(it, "&s", &uri))
      if (f) std::fprintf(f, "%s\n", uri);
    if (f) std::fclose(f);
    g_variant_iter_free(it);
  }
  g_dbus_method_invocation_return_value(inv, nullptr);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: file_manager_standin SHOWN_LOG\n");
    return 2;
  }
  shown_log = argv[1];
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    std::fprintf(stderr, "file_manager_standin: no session bus: %s\n", err->message);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  static const GDBusInterfaceVTable vt = {on_call, nullptr, nullptr, {}};
  // Registered before the name is requested, so a caller that sees the name also finds the object.
  g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", info->interfaces[0], &vt,
                                    nullptr, nullptr, nullptr);
  g_bus_own_name_on_connection(
      bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer) {
        std::printf("ready\n");
        // Output to a pipe is buffered, so without the flush a parent waiting for the line would
        // hang.
        std::fflush(stdout);
      },
      [](GDBusConnection*, const gchar* name, gpointer) {
        std::fprintf(stderr, "file_manager_standin: the name %s is not ours on this bus\n", name);
        std::exit(3);
      },
      nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // The name callbacks and incoming calls are delivered by this loop, and nothing here quits it.
  g_main_loop_run(loop);
  return 0;
}
