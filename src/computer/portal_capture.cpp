// Capture under Wayland: the desktop's Screenshot portal over the session
// bus. The portal hands back a file; the whole screen is one "monitor".
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>

#include "computer/capture.hpp"
#include "util/atomic_file.hpp"

namespace sx {

namespace {

// Captures may run in several jobs at once, and each needs a token of its own.
std::atomic<unsigned> g_token{0};

// Shared by capture and on_response, which runs on the same thread while capture iterates its
// context, so no lock is needed. The response starts non-zero, so only an explicit 0 from the
// portal counts as success.
struct PortalWait {
  bool done = false;
  guint32 response = 2;
  std::string uri;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                 gpointer data) {
  auto* w = static_cast<PortalWait*>(data);
  guint32 resp = 2;
  GVariant* results = nullptr;
  // The "@" format hands over a reference to the dictionary, released below. The "&s" lookup only
  // borrows its string, so the URI is copied before that release.
  g_variant_get(params, "(u@a{sv})", &resp, &results);
  w->response = resp;
  if (results) {
    const gchar* uri = nullptr;
    if (g_variant_lookup(results, "uri", "&s", &uri) && uri) w->uri = uri;
    g_variant_unref(results);
  }
  w->done = true;
}

// Turns a bus name into the form used in a request path: ":1.42" becomes "1_42".
std::string sender_path_part(const char* unique) {
  std::string s = unique ? unique : "";
  if (!s.empty() && s[0] == ':') s.erase(0, 1);
  for (auto& c : s)
    if (c == '.') c = '_';
  return s;
}

class PortalCapture : public ScreenCapture {
 public:
  std::expected<std::vector<Monitor>, std::string> monitors() override {
    // The portal shows the whole screen; its size is known once captured.
    return std::vector<Monitor>{Monitor{0, 0, 0, 0, true, "portal"}};
  }

  std::expected<Image, std::string> capture(const Monitor&) override {
    GError* err = nullptr;
    char* addr = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!addr) return fail(err, "没有会话总线");
    GMainContext* ctx = g_main_context_new();
    // Signals are delivered to the context that is the thread's default at the time of
    // subscribing, so this must come before the subscription. The loop below then iterates this
    // same context.
    g_main_context_push_thread_default(ctx);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        addr, GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    g_free(addr);
    std::expected<Image, std::string> out = std::unexpected("截屏服务没有回答");
    if (!bus) {
      out = fail(err, "连不上会话总线");
    } else {
      std::string token = "sarvenix" + std::to_string(::getpid()) + "_" + std::to_string(++g_token);
      // The portal forms the request's object path from the caller's bus name and the
      // handle_token, which lets the path be known before the call is made.
      std::string path = "/org/freedesktop/portal/desktop/request/" +
                         sender_path_part(g_dbus_connection_get_unique_name(bus)) + "/" + token;
      PortalWait wait;
      // Subscribed before the call, so an answer cannot slip past.
      guint sub = g_dbus_connection_signal_subscribe(bus, nullptr, "org.freedesktop.portal.Request", "Response",
                                                     path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_response,
                                                     &wait, nullptr);
      GVariantBuilder opts;
      g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
      g_variant_builder_add(&opts, "{sv}", "interactive", g_variant_new_boolean(FALSE));
      // The reply carries only the request's handle; the picture's URI comes later in the Response
      // signal. Building the parameters also consumes opts, so it needs no clearing.
      GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                                                "org.freedesktop.portal.Screenshot", "Screenshot",
                                                g_variant_new("(sa{sv})", "", &opts), G_VARIANT_TYPE("(o)"),
                                                G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &err);
      if (!r) {
        out = fail(err, "截屏服务拒绝了请求");
      } else {
        g_variant_unref(r);
        auto until = std::chrono::steady_clock::now() + timeout;
        // Iterates without blocking, so the deadline is checked even when no signal comes. When
        // nothing was dispatched it sleeps 10 ms instead of spinning.
        while (!wait.done && std::chrono::steady_clock::now() < until) g_main_context_iteration(ctx, FALSE) ||
                                                                          (g_usleep(10000), true);
        if (!wait.done) out = std::unexpected("截屏服务没有回答");
        else if (wait.response != 0) out = std::unexpected("截屏被取消或被拒绝");
        else out = read_picture(wait.uri);
      }
      // on_response writes through a pointer to wait, so the subscription is ended while wait is
      // still in scope.
      g_dbus_connection_signal_unsubscribe(bus, sub);
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    // Undoes the push on the same thread, and before the context's reference is dropped.
    g_main_context_pop_thread_default(ctx);
    g_main_context_unref(ctx);
    return out;
  }

  // How long to wait for the Response signal, counted from the portal's reply to the call, which
  // has its own 10-second limit.
  std::chrono::milliseconds timeout{30000};

 private:
  // Takes ownership of err, copying its message before freeing it; the fallback serves when there
  // is no error or no message.
  static std::unexpected<std::string> fail(GError* err, const char* fallback) {
    std::string m = err && err->message ? err->message : fallback;
    if (err) g_error_free(err);
    return std::unexpected(m);
  }

  static std::expected<Image, std::string> read_picture(const std::string& uri) {
    GFile* f = g_file_new_for_uri(uri.c_str());
    char* p = g_file_get_path(f);
    g_object_unref(f);
    // A URI that names no local path gives null here, and so does an empty one.
    if (!p) return std::unexpected("截屏文件地址不对：" + uri);
    std::string path = p;
    g_free(p);
    auto bytes = read_file(path);
    // The portal wrote this file for our request alone, often into the
    // user's Pictures folder: once read it is ours to remove, or every
    // screenshot of the Agent would be left there.
    ::unlink(path.c_str());
    if (!bytes) return std::unexpected(bytes.error());
    return decode_image(*bytes);
  }
};

}  // namespace

std::unique_ptr<ScreenCapture> portal_screen_capture() { return std::make_unique<PortalCapture>(); }

}  // namespace sx
