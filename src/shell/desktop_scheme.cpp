/*
 * Answers whether the desktop prefers dark from two sources: GTK's settings, read at once in the
 * constructor, and the settings portal, asked asynchronously over D-Bus. The constructor starts a
 * chain: the proxy arrives, its change signal is connected, then the current value is requested,
 * and both the reply and later signals end in set_portal. A portal answer outranks GTK's; until
 * there is one, dark() gives the GTK value. The callbacks carry a bare pointer to the object, so
 * the destructor has to cut them off.
 */
#include "shell/desktop_scheme.hpp"

#include <string>

namespace sx::shell {

namespace {
constexpr const char* kPortalBus = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettingsIface = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";

// Read answers the value wrapped once more in older portals; unwrap all.
GVariant* unwrap(GVariant* v) {
  // Takes a reference of its own, so the caller's value survives the loop; the caller must release
  // the one returned.
  GVariant* cur = g_variant_ref(v);
  while (g_variant_is_of_type(cur, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(cur);
    g_variant_unref(cur);
    cur = inner;
  }
  return cur;
}
}  // namespace

DesktopScheme::DesktopScheme(std::function<void()> on_change, int call_timeout_ms)
    : on_change_(std::move(on_change)), timeout_ms_(call_timeout_ms) {
  read_gtk();
  if (GtkSettings* s = gtk_settings_get_default())
    gtk_handler_ = g_signal_connect(s, "notify::gtk-theme-name", G_CALLBACK(on_gtk_theme), this);
  cancel_ = g_cancellable_new();
  g_dbus_proxy_new_for_bus(G_BUS_TYPE_SESSION, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, nullptr,
                           kPortalBus, kPortalPath, kSettingsIface, cancel_, on_proxy, this);
}

DesktopScheme::~DesktopScheme() {
  // A cancelled call still runs its callback, later and with an error; on_proxy and on_read return
  // on that before they use self, which is gone by then.
  g_cancellable_cancel(cancel_);
  if (proxy_) {
    g_signal_handlers_disconnect_by_data(proxy_, this);
    g_object_unref(proxy_);
  }
  if (gtk_handler_)
    if (GtkSettings* s = gtk_settings_get_default()) g_signal_handler_disconnect(s, gtk_handler_);
  g_object_unref(cancel_);
}

bool DesktopScheme::dark() const { return portal_dark_.value_or(gtk_dark_); }

// GTK's own setting: what the session asked for before this program changed
// the preference flag, or a theme whose name marks it dark.
void DesktopScheme::read_gtk() {
  GtkSettings* s = gtk_settings_get_default();
  if (!s) return;
  gchar* name = nullptr;
  gboolean prefer = FALSE;
  g_object_get(s, "gtk-theme-name", &name, "gtk-application-prefer-dark-theme", &prefer, nullptr);
  std::string n = name ? name : "";
  g_free(name);
  bool named_dark = n.size() >= 5 && (n.ends_with("-dark") || n.ends_with("-Dark") || n.ends_with(":dark"));
  if (!session_prefer_) session_prefer_ = prefer;  // read before this program's first write
  gtk_dark_ = named_dark || *session_prefer_;
}

void DesktopScheme::on_gtk_theme(GObject*, GParamSpec*, gpointer self) {
  auto* me = static_cast<DesktopScheme*>(self);
  me->read_gtk();
  // While the portal has an answer, the theme cannot alter dark(). Without one, on_change_ runs at
  // each theme change, even if dark() stays the same.
  if (!me->portal_dark_) me->on_change_();
}

void DesktopScheme::on_proxy(GObject*, GAsyncResult* res, gpointer self) {
  GError* err = nullptr;
  GDBusProxy* proxy = g_dbus_proxy_new_for_bus_finish(res, &err);
  if (!proxy) {
    g_error_free(err);  // no session bus: GTK's setting stays the answer
    return;
  }
  auto* me = static_cast<DesktopScheme*>(self);
  me->proxy_ = proxy;
  // Connected before the value is requested, so a change made while the reply is under way is not
  // missed.
  g_signal_connect(proxy, "g-signal", G_CALLBACK(on_signal), me);
  g_dbus_proxy_call(proxy, "Read", g_variant_new("(ss)", kNamespace, kKey), G_DBUS_CALL_FLAGS_NONE,
                    me->timeout_ms_, me->cancel_, on_read, me);
}

void DesktopScheme::on_read(GObject* src, GAsyncResult* res, gpointer self) {
  GError* err = nullptr;
  GVariant* ret = g_dbus_proxy_call_finish(G_DBUS_PROXY(src), res, &err);
  if (!ret) {
    g_error_free(err);  // no portal, or it knows no such setting
    return;
  }
  GVariant* v = g_variant_get_child_value(ret, 0);
  static_cast<DesktopScheme*>(self)->set_portal(v);
  g_variant_unref(v);
  g_variant_unref(ret);
}

void DesktopScheme::on_signal(GDBusProxy*, gchar*, gchar* signal, GVariant* params, gpointer self) {
  if (std::string(signal) != "SettingChanged" || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)")))
    return;
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  GVariant* v = nullptr;
  // "&s" lends strings that belong to params, while "v" gives a new reference: only v is released.
  g_variant_get(params, "(&s&sv)", &ns, &key, &v);
  if (std::string(ns) == kNamespace && std::string(key) == kKey)
    static_cast<DesktopScheme*>(self)->set_portal(v);
  g_variant_unref(v);
}

// 1 is dark, 2 light, 0 (or anything else) no preference.
void DesktopScheme::set_portal(GVariant* value) {
  GVariant* v = unwrap(value);
  std::optional<bool> next;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
    guint32 n = g_variant_get_uint32(v);
    if (n == 1) next = true;
    if (n == 2) next = false;
  }
  g_variant_unref(v);
  // Compares the effective answer, not the stored one: a first portal value of 2 over a light GTK
  // theme leaves dark() false and calls nobody.
  bool before = dark();
  portal_dark_ = next;
  if (dark() != before) on_change_();
}

}  // namespace sx::shell
