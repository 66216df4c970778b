/*
 * Joins WebKit's input method interface to a GTK input method context, `im`. Keys, focus, cursor
 * area and surrounding text arrive from WebKit through the overridden class functions and are
 * passed on to `im`; key, focus-in and cursor calls first bring its client window up to date. What
 * `im` produces comes back as signals, re-emitted under the WebKit context's own signal names.
 * Both directions share the last surrounding text, kept here so that it can be supplied again on
 * request.
 */
#include "shell/input_method.hpp"

#include <string>

namespace {

struct SxInputMethod {
  WebKitInputMethodContext parent;
  GtkIMContext* im;
  GtkWidget* view;  // weak
  GdkWindow* client;  // the toplevel's X window the input method serves
  // Held by pointer because GObject allocates the instance without running C++ constructors; made
  // in init, deleted in finalize.
  std::string* surrounding;
  guint surrounding_cursor;
};

struct SxInputMethodClass {
  WebKitInputMethodContextClass parent_class;
};

G_DEFINE_TYPE(SxInputMethod, sx_input_method, WEBKIT_TYPE_INPUT_METHOD_CONTEXT)

SxInputMethod* self_of(WebKitInputMethodContext* c) { return reinterpret_cast<SxInputMethod*>(c); }

// The window the input method is given: the view's toplevel, a native X
// window already, never the view's own.
void attach_client(SxInputMethod* self) {
  GdkWindow* top = nullptr;
  if (self->view && gtk_widget_get_realized(self->view))
    top = gtk_widget_get_window(gtk_widget_get_toplevel(self->view));
  // A view that is gone or not realized gives null here, which detaches the input method; an
  // unchanged window is not set again.
  if (top == self->client) return;
  self->client = top;
  gtk_im_context_set_client_window(self->im, top);
}

void set_enable_preedit(WebKitInputMethodContext* c, gboolean on) {
  gtk_im_context_set_use_preedit(self_of(c)->im, on);
}

void get_preedit(WebKitInputMethodContext* c, gchar** text, GList** underlines, guint* cursor) {
  gchar* str = nullptr;
  PangoAttrList* attrs = nullptr;
  gint pos = 0;
  gtk_im_context_get_preedit_string(self_of(c)->im, &str, &attrs, &pos);
  // The caller may pass null for an output it does not want.
  if (underlines) {
    *underlines = nullptr;
    if (attrs && str) {
      PangoAttrIterator* it = pango_attr_list_get_iterator(attrs);
      do {
        auto* u = reinterpret_cast<PangoAttrInt*>(pango_attr_iterator_get(it, PANGO_ATTR_UNDERLINE));
        // In a do-while, `continue` still runs the condition, so the iterator moves on past a
        // skipped range.
        if (!u || u->value == PANGO_UNDERLINE_NONE) continue;
        gint start = 0, end = 0;
        pango_attr_iterator_range(it, &start, &end);
        // Pango's last range can end at G_MAXINT, so the end is cut to the text's length in bytes
        // before it is used as a pointer offset.
        const glong len = static_cast<glong>(std::char_traits<char>::length(str));
        if (end > len) end = static_cast<gint>(len);
        if (start >= end) continue;
        // Pango counts bytes and WebKit characters: for two Chinese characters of three bytes
        // each, the range 0 to 6 becomes 0 to 2.
        auto* line = webkit_input_method_underline_new(static_cast<guint>(g_utf8_pointer_to_offset(str, str + start)),
                                                       static_cast<guint>(g_utf8_pointer_to_offset(str, str + end)));
        *underlines = g_list_append(*underlines, line);
      } while (pango_attr_iterator_next(it));
      pango_attr_iterator_destroy(it);
    }
  }
  if (attrs) pango_attr_list_unref(attrs);
  if (cursor) *cursor = static_cast<guint>(pos < 0 ? 0 : pos);
  // Ownership of the string passes to the caller, or it is freed here.
  if (text) *text = str;
  else g_free(str);
}

gboolean filter_key_event(WebKitInputMethodContext* c, GdkEventKey* key) {
  SxInputMethod* self = self_of(c);
  attach_client(self);
  if (!self->client) return gtk_im_context_filter_keypress(self->im, key);
  // The key as if it reached the toplevel: an X input method asks for the
  // X window of the event's window.
  GdkEvent* copy = gdk_event_copy(reinterpret_cast<GdkEvent*>(key));
  // The copied event holds its own reference to its window and drops one when freed, so the old
  // one is released and the new one referenced.
  if (copy->key.window) g_object_unref(copy->key.window);
  copy->key.window = GDK_WINDOW(g_object_ref(self->client));
  gboolean taken = gtk_im_context_filter_keypress(self->im, &copy->key);
  gdk_event_free(copy);
  return taken;
}

void notify_focus_in(WebKitInputMethodContext* c) {
  attach_client(self_of(c));
  gtk_im_context_focus_in(self_of(c)->im);
}

void notify_focus_out(WebKitInputMethodContext* c) { gtk_im_context_focus_out(self_of(c)->im); }

void notify_cursor_area(WebKitInputMethodContext* c, int x, int y, int width, int height) {
  SxInputMethod* self = self_of(c);
  attach_client(self);
  // In the toplevel's coordinates, as the client window is the toplevel's.
  if (self->view) {
    // With the view 40 pixels below the toplevel's top edge, a cursor at (10, 5) is reported at
    // (10, 45). If the translation fails, the view's own coordinates stand.
    GtkWidget* top = gtk_widget_get_toplevel(self->view);
    int tx = x, ty = y;
    if (top && gtk_widget_translate_coordinates(self->view, top, x, y, &tx, &ty)) {
      x = tx;
      y = ty;
    }
  }
  GdkRectangle r{x, y, width, height};
  gtk_im_context_set_cursor_location(self->im, &r);
}

void notify_surrounding(WebKitInputMethodContext* c, const gchar* text, guint length, guint cursor, guint) {
  SxInputMethod* self = self_of(c);
  // Null text is stored as an empty string, whatever length came with it.
  self->surrounding->assign(text ? text : "", text ? length : 0);
  self->surrounding_cursor = cursor;
  gtk_im_context_set_surrounding(self->im, self->surrounding->c_str(), static_cast<gint>(self->surrounding->size()),
                                 static_cast<gint>(cursor));
}

void reset(WebKitInputMethodContext* c) { gtk_im_context_reset(self_of(c)->im); }

void on_preedit_start(GtkIMContext*, gpointer p) { g_signal_emit_by_name(p, "preedit-started"); }
void on_preedit_changed(GtkIMContext*, gpointer p) { g_signal_emit_by_name(p, "preedit-changed"); }
void on_preedit_end(GtkIMContext*, gpointer p) { g_signal_emit_by_name(p, "preedit-finished"); }
void on_commit(GtkIMContext*, const gchar* text, gpointer p) { g_signal_emit_by_name(p, "committed", text); }

gboolean on_retrieve_surrounding(GtkIMContext* im, gpointer p) {
  auto* self = static_cast<SxInputMethod*>(p);
  gtk_im_context_set_surrounding(im, self->surrounding->c_str(), static_cast<gint>(self->surrounding->size()),
                                 static_cast<gint>(self->surrounding_cursor));
  // TRUE tells the input method that the surrounding text was supplied.
  return TRUE;
}

// The offset counts from the cursor and may be negative, so it stays signed; the count does not.
gboolean on_delete_surrounding(GtkIMContext*, gint offset, gint n, gpointer p) {
  g_signal_emit_by_name(p, "delete-surrounding", offset, static_cast<guint>(n));
  return TRUE;
}

void sx_input_method_init(SxInputMethod* self) {
  self->im = gtk_im_multicontext_new();
  self->view = nullptr;
  self->client = nullptr;
  self->surrounding = new std::string;
  self->surrounding_cursor = 0;
  // The handlers get `self` without a reference, so finalize has to disconnect them.
  g_signal_connect(self->im, "preedit-start", G_CALLBACK(on_preedit_start), self);
  g_signal_connect(self->im, "preedit-changed", G_CALLBACK(on_preedit_changed), self);
  g_signal_connect(self->im, "preedit-end", G_CALLBACK(on_preedit_end), self);
  g_signal_connect(self->im, "commit", G_CALLBACK(on_commit), self);
  g_signal_connect(self->im, "retrieve-surrounding", G_CALLBACK(on_retrieve_surrounding), self);
  g_signal_connect(self->im, "delete-surrounding", G_CALLBACK(on_delete_surrounding), self);
}

void sx_input_method_finalize(GObject* o) {
  auto* self = reinterpret_cast<SxInputMethod*>(o);
  // Disconnected first, so that nothing `im` emits during the teardown below reaches a
  // half-finalized object.
  g_signal_handlers_disconnect_by_data(self->im, self);
  gtk_im_context_set_client_window(self->im, nullptr);
  g_object_unref(self->im);
  // Left registered, the weak pointer would have the view write into freed memory when it goes. A
  // null view has already cleared it.
  if (self->view) g_object_remove_weak_pointer(G_OBJECT(self->view), reinterpret_cast<gpointer*>(&self->view));
  delete self->surrounding;
  G_OBJECT_CLASS(sx_input_method_parent_class)->finalize(o);
}

void sx_input_method_class_init(SxInputMethodClass* k) {
  G_OBJECT_CLASS(k)->finalize = sx_input_method_finalize;
  auto* c = WEBKIT_INPUT_METHOD_CONTEXT_CLASS(k);
  c->set_enable_preedit = set_enable_preedit;
  c->get_preedit = get_preedit;
  c->filter_key_event = filter_key_event;
  c->notify_focus_in = notify_focus_in;
  c->notify_focus_out = notify_focus_out;
  c->notify_cursor_area = notify_cursor_area;
  c->notify_surrounding = notify_surrounding;
  c->reset = reset;
}

}  // namespace

namespace sx::shell {

WebKitInputMethodContext* toplevel_input_method(GtkWidget* view) {
  auto* self = static_cast<SxInputMethod*>(g_object_new(sx_input_method_get_type(), nullptr));
  self->view = view;
  // GObject sets `view` to null when the widget is finalized, which is what the checks on it rely
  // on.
  g_object_add_weak_pointer(G_OBJECT(view), reinterpret_cast<gpointer*>(&self->view));
  return WEBKIT_INPUT_METHOD_CONTEXT(self);
}

}  // namespace sx::shell
