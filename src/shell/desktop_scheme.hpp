#pragma once
// The desktop's light/dark preference: the settings portal's
// org.freedesktop.appearance color-scheme over D-Bus, and where the portal is
// absent or states no preference, GTK's own setting as the session gave it.
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <functional>
#include <optional>

namespace sx::shell {

class DesktopScheme {
 public:
  // on_change runs on the GTK thread whenever the answer of dark() may differ.
  explicit DesktopScheme(std::function<void()> on_change, int call_timeout_ms = 3000);
  ~DesktopScheme();
  DesktopScheme(const DesktopScheme&) = delete;
  DesktopScheme& operator=(const DesktopScheme&) = delete;

  bool dark() const;

 private:
  static void on_proxy(GObject*, GAsyncResult* res, gpointer self);
  static void on_read(GObject*, GAsyncResult* res, gpointer self);
  static void on_signal(GDBusProxy*, gchar*, gchar* signal, GVariant* params, gpointer self);
  static void on_gtk_theme(GObject*, GParamSpec*, gpointer self);
  void set_portal(GVariant* value);
  void read_gtk();

  std::function<void()> on_change_;
  int timeout_ms_;
  GCancellable* cancel_ = nullptr;
  GDBusProxy* proxy_ = nullptr;
  gulong gtk_handler_ = 0;
  std::optional<bool> portal_dark_;  // empty: no portal answer, or "no preference"
  std::optional<bool> session_prefer_;
  bool gtk_dark_ = false;
};

}  // namespace sx::shell
