// A stand-in for the desktop's settings portal: owns
// org.freedesktop.portal.Desktop on the session bus and answers
// org.freedesktop.portal.Settings.Read for org.freedesktop.appearance
// color-scheme. Each line on standard input ("0", "1" or "2") sets the scheme
// and emits SettingChanged; "ready" is printed once the name is owned.
// Usage: portal_settings <initial scheme>
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// GDBus checks calls against this description first, so a method missing here, or arguments other
// than two strings, never reach on_call.
const char* kXml =
    "<node><interface name='org.freedesktop.portal.Settings'>"
    "<method name='Read'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='out'/></method>"
    "<method name='ReadOne'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='v' direction='out'/></method>"
    "<signal name='SettingChanged'><arg type='s'/><arg type='s'/><arg type='v'/></signal>"
    "<property name='version' type='u' access='read'/>"
    "</interface></node>";

// Set by main before it joins the bus, then by on_stdin, and read by on_call. Both callbacks run
// from the one main loop, so no lock is needed.
guint32 scheme = 0;
GDBusConnection* conn = nullptr;

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* inv, gpointer) {
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  // The & forms borrow the strings from params: they are not freed here and must not outlive it.
  g_variant_get(params, "(&s&s)", &ns, &key);
  if (std::string(ns) != "org.freedesktop.appearance" || std::string(key) != "color-scheme") {
    g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.portal.Error.NotFound",
                                               "Requested setting not found");
    return;
  }
  // The new value is floating and each wrapper takes it over, so nothing is released here. With
  // scheme 1, ReadOne answers (<uint32 1>) and Read answers (<<uint32 1>>).
  GVariant* value = g_variant_new_uint32(scheme);
  // Read answers the value wrapped twice, as the portal's first version does.
  if (std::string(method) == "Read") value = g_variant_new_variant(value);
  g_dbus_method_invocation_return_value(inv, g_variant_new("(v)", value));
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GError**, gpointer) {
  return g_variant_new_uint32(2);
}

const GDBusInterfaceVTable kVtable = {on_call, on_get, nullptr, {}};

gboolean on_stdin(GIOChannel* ch, GIOCondition, gpointer loop) {
  gchar* line = nullptr;
  gsize len = 0;
  // End of input or a read error stops the loop, which ends the program, and FALSE removes the
  // watch.
  if (g_io_channel_read_line(ch, &line, &len, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return FALSE;
  }
  // Stored before the signal goes out, so a client that calls Read on hearing it gets the new
  // value. Text that is not a number counts as 0.
  scheme = static_cast<guint32>(std::atoi(line));
  g_free(line);
  g_dbus_connection_emit_signal(conn, nullptr, "/org/freedesktop/portal/desktop",
                                "org.freedesktop.portal.Settings", "SettingChanged",
                                g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                                              g_variant_new_uint32(scheme)),
                                nullptr);
  // Sends the queued signal before "changed" is printed, so whoever waits for that line knows it
  // has left this process.
  g_dbus_connection_flush_sync(conn, nullptr, nullptr);
  std::printf("changed %u\n", scheme);
  std::fflush(stdout);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) scheme = static_cast<guint32>(std::atoi(argv[1]));
  GError* err = nullptr;
  conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!conn) {
    std::fprintf(stderr, "no session bus: %s\n", err->message);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  // Registered before the name is requested, so a client that sees the name appear finds the
  // object there.
  g_dbus_connection_register_object(conn, "/org/freedesktop/portal/desktop", info->interfaces[0],
                                    &kVtable, nullptr, nullptr, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // The second callback also runs when another owner holds the name; the program then ends without
  // printing "ready".
  g_bus_own_name_on_connection(
      conn, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer) {
        std::printf("ready\n");
        std::fflush(stdout);
      },
      [](GDBusConnection*, const gchar*, gpointer l) { g_main_loop_quit(static_cast<GMainLoop*>(l)); },
      loop, nullptr);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP), on_stdin, loop);
  g_main_loop_run(loop);
  return 0;
}
