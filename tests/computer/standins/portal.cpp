// A stand-in for the desktop's Screenshot portal on a private session bus:
// every Screenshot call is answered on its request object with the picture
// file named by the first argument. Prints "ready" once the name is its own.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Answers each Screenshot call in two steps, a method reply with the request's object path and
// then a Response signal from that path with the picture's URI. main sets the path here before it
// registers the handler, and on_call reads it while the main loop runs.
static std::string picture;

static const char* kXml =
    "<node><interface name='org.freedesktop.portal.Screenshot'>"
    "<method name='Screenshot'><arg type='s' direction='in'/><arg type='a{sv}' direction='in'/>"
    "<arg type='o' direction='out'/></method></interface></node>";

static void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar*,
                    GVariant* params, GDBusMethodInvocation* inv, gpointer) {
  const gchar* parent = nullptr;
  GVariant* opts = nullptr;
  // "&s" borrows the string from params, while "@a{sv}" gives a new reference, hence the unref of
  // opts at the end.
  g_variant_get(params, "(&s@a{sv})", &parent, &opts);
  const gchar* token = "t";
  // Without a handle_token string in the options, token stays "t"; one that is found points into
  // opts.
  g_variant_lookup(opts, "handle_token", "&s", &token);
  // Sender ":1.42" with token "t" gives the path ending in "request/1_42/t".
  std::string s = sender + 1;  // without the leading ':'
  for (auto& c : s)
    if (c == '.') c = '_';
  std::string path = "/org/freedesktop/portal/desktop/request/" + s + "/" + token;
  // The reply is sent before the signal, so the caller has the handle first; this call also uses
  // up the invocation.
  g_dbus_method_invocation_return_value(inv, g_variant_new("(o)", path.c_str()));
  GVariantBuilder res;
  g_variant_builder_init(&res, G_VARIANT_TYPE("a{sv}"));
  std::string uri = "file://" + picture;
  g_variant_builder_add(&res, "{sv}", "uri", g_variant_new_string(uri.c_str()));
  // Sent to the caller alone; 0 is the response code for success, and g_variant_new ends the
  // builder.
  g_dbus_connection_emit_signal(bus, sender, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                g_variant_new("(ua{sv})", 0u, &res), nullptr);
  g_variant_unref(opts);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: portal_standin PICTURE\n");
    return 2;
  }
  picture = argv[1];
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    std::fprintf(stderr, "portal_standin: no session bus: %s\n", err->message);
    return 1;
  }
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kXml, nullptr);
  static const GDBusInterfaceVTable vt = {on_call, nullptr, nullptr, {}};
  // The object is registered before the name is requested, so whoever sees the name can already
  // call it.
  g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", info->interfaces[0], &vt, nullptr,
                                    nullptr, nullptr);
  g_bus_own_name_on_connection(
      bus, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer) {
        std::printf("ready\n");
        // Standard output to a pipe is buffered, so without the flush a parent waiting for the
        // line would not see it.
        std::fflush(stdout);
      },
      [](GDBusConnection*, const gchar* name, gpointer) {
        std::fprintf(stderr, "portal_standin: the name %s is not ours on this bus\n", name);
        std::exit(3);
      },
      nullptr, nullptr);
  // Nothing quits this loop; the process runs until it is killed or the name is lost.
  g_main_loop_run(g_main_loop_new(nullptr, FALSE));
  return 0;
}
