/*
 * Opens links and files, and shows a file in its folder, through the desktop's own services. Each
 * operation tries a preferred route and then a fallback: open() starts xdg-open and then asks GIO,
 * while reveal() asks the file manager over D-Bus and then opens the parent folder through open().
 * Results are inverted throughout: an empty optional means success and a string is the error text.
 */
#include "app/system_opener.hpp"

#include <gio/gio.h>

#include <filesystem>

#include "util/detached.hpp"

namespace sx {

namespace {

std::string file_uri(const std::string& path) {
  GFile* f = g_file_new_for_path(path.c_str());
  // The URI is a new string owned by the caller, so it is copied into `out` before being freed.
  // GIO also escapes it: a space in the path becomes %20.
  char* u = g_file_get_uri(f);
  std::string out = u ? u : "";
  g_free(u);
  g_object_unref(f);
  return out;
}

// Blocks the calling thread; timeout_ms applies to the ShowItems call alone.
std::optional<std::string> show_items(const std::string& path, int timeout_ms) {
  GError* err = nullptr;
  char* addr = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!addr) {
    std::string m = err ? err->message : "no session bus";
    if (err) g_error_free(err);
    return m;
  }
  // A connection of our own: the shared one would stay tied to whatever
  // bus the process first saw.
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      addr, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &err);
  g_free(addr);
  if (!bus) {
    std::string m = err ? err->message : "session bus unreachable";
    if (err) g_error_free(err);
    return m;
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  // The builder copies the string, so the temporary URI may end with this statement.
  g_variant_builder_add(&uris, "s", file_uri(path).c_str());
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &err);
  std::optional<std::string> out;
  if (r) {
    g_variant_unref(r);
  } else {
    out = err ? err->message : "ShowItems failed";
  }
  if (err) g_error_free(err);
  // Closing is right only because this connection is private; a shared one would be cut off for
  // its other users.
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return out;
}

}  // namespace

std::optional<std::string> SystemOpener::open(const std::string& target) {
  auto e = spawn_detached("xdg-open", {target});
  if (!e) return std::nullopt;
  // Without xdg-open, GIO's own idea of the default handler.
  std::string uri = target;
  // GIO needs a URI, so an absolute path is converted, while anything else is passed on as it
  // stands.
  if (!target.empty() && target[0] == '/') uri = file_uri(target);
  GError* err = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return std::nullopt;
  // `e` holds a value here, since the early return took the other case.
  std::string m = err ? err->message : *e;
  if (err) g_error_free(err);
  return m;
}

// A bus failure is not reported: its text is dropped and the result is that of opening the folder,
// /a for /a/b.txt.
std::optional<std::string> SystemOpener::reveal(const std::string& path) {
  if (!show_items(path, int(bus_timeout.count()))) return std::nullopt;
  // No file manager on the bus: the folder, at least.
  return open(std::filesystem::path(path).parent_path().string());
}

}  // namespace sx
