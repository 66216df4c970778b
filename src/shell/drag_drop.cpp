// Files dragged into the window from outside: the page hears that a drag
// is over it, and gets the dropped files as paths it can open.
#include <unistd.h>

#include <filesystem>

#include "shell/shell_internal.hpp"
#include "util/text.hpp"

namespace sx::shell {

namespace {

bool carries_files(GdkDragContext* ctx) {
  for (GList* l = gdk_drag_context_list_targets(ctx); l; l = l->next) {
    gchar* name = gdk_atom_name(GDK_POINTER_TO_ATOM(l->data));
    bool uri = name && std::string_view(name) == "text/uri-list";
    g_free(name);
    if (uri) return true;
  }
  return false;
}

// Files dragged from outside are ours to report; drags inside the page stay
// with the web view.
gboolean drag_motion_cb(GtkWidget* w, GdkDragContext* ctx, gint, gint, guint time, gpointer self) {
  if (!carries_files(ctx)) return FALSE;
  gdk_drag_status(ctx, GDK_ACTION_COPY, time);
  static_cast<Shell*>(self)->on_drag_motion();
  g_signal_stop_emission_by_name(w, "drag-motion");
  return TRUE;
}

void drag_leave_cb(GtkWidget* w, GdkDragContext* ctx, guint, gpointer self) {
  if (!carries_files(ctx)) return;
  static_cast<Shell*>(self)->on_drag_leave();
  g_signal_stop_emission_by_name(w, "drag-leave");
}

gboolean drag_drop_cb(GtkWidget* w, GdkDragContext* ctx, gint, gint, guint time, gpointer) {
  if (!carries_files(ctx)) return FALSE;
  gtk_drag_get_data(w, ctx, gdk_atom_intern_static_string("text/uri-list"), time);
  g_signal_stop_emission_by_name(w, "drag-drop");
  return TRUE;
}

void drag_data_cb(GtkWidget* w, GdkDragContext* ctx, gint x, gint y, GtkSelectionData* data,
                  guint, guint time, gpointer self) {
  if (!carries_files(ctx)) return;
  static_cast<Shell*>(self)->on_drag_data(data, x, y);
  gtk_drag_finish(ctx, TRUE, FALSE, time);
  g_signal_stop_emission_by_name(w, "drag-data-received");
}

}  // namespace

void connect_drops(WebKitWebView* view, Shell* shell) {
  g_signal_connect(view, "drag-motion", G_CALLBACK(drag_motion_cb), shell);
  g_signal_connect(view, "drag-leave", G_CALLBACK(drag_leave_cb), shell);
  g_signal_connect(view, "drag-drop", G_CALLBACK(drag_drop_cb), shell);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(drag_data_cb), shell);
}

void Shell::on_drag_motion() {
  if (dragging_) return;
  dragging_ = true;
  emit("drag-enter", nlohmann::ordered_json::object());
}

void Shell::on_drag_leave() {
  dragging_ = false;
  emit("drag-leave", nlohmann::ordered_json::object());
}

void Shell::on_drag_data(GtkSelectionData* data, int x, int y) {
  dragging_ = false;
  nlohmann::ordered_json paths = nlohmann::ordered_json::array();
  if (gchar** uris = gtk_selection_data_get_uris(data)) {
    for (gchar** u = uris; *u; ++u) {
      if (gchar* fn = g_filename_from_uri(*u, nullptr, nullptr)) {
        paths.push_back(dropped_path(fn));
        g_free(fn);
      }
    }
    g_strfreev(uris);
  }
  emit("drag-drop", {{"paths", paths}, {"position", {{"x", x}, {"y", y}}}});
}

std::string Shell::dropped_path(const std::string& raw) {
  if (is_valid_utf8(raw)) return raw;
  // The page holds paths as text: a name that is not UTF-8 would come back
  // changed and name no file. A link with a readable name leads to it.
  if (auto it = drop_links_.find(raw); it != drop_links_.end()) return it->second;
  const std::string name = utf8_lossy(std::filesystem::path(raw).filename().native());
  const std::string& dir = session_dir();
  if (!name.empty() && !dir.empty()) {
    std::error_code ec;
    auto folder = std::filesystem::path(dir) / "drops" / std::to_string(++drop_seq_);
    std::filesystem::create_directories(folder, ec);
    auto link = folder / name;
    if (!ec && ::symlink(raw.c_str(), link.c_str()) == 0) return drop_links_[raw] = link.string();
  }
  return utf8_lossy(raw);
}

}  // namespace sx::shell
