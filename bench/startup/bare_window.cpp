// The least a GTK + WebKitGTK window needs to show our embedded page and
// answer its calls: the yardstick for the real program's start-up cost.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <string>

#include "shell/assets.hpp"

namespace {

// Shows one embedded page in a window and gives its scripts just enough of a backend to run. The
// page's requests go to serve(), and its window.invoke calls pass through kBridge to on_message(),
// which gives every call the same answer. With --automation, a driver's session is handed this
// same view through create_view(), which is why the view is global. main sets up the scheme,
// message handler and script before loading the page.
WebKitWebView* g_view = nullptr;
bool g_given = false;

// Looks the path up by exact name, so "/index.html" finds "index.html". The table ends at the
// entry with a null path.
void serve(WebKitURISchemeRequest* req, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(req);
  if (!path.empty() && path[0] == '/') path.erase(0, 1);
  for (const sx::EmbeddedFile* f = sx::kEmbeddedFiles; f->path; ++f) {
    if (path != f->path) continue;
    // The stream neither copies nor frees the bytes, so the embedded data must outlive the
    // request.
    GInputStream* in = g_memory_input_stream_new_from_data(f->data, f->size, nullptr);
    const char* mime = path.ends_with(".html") ? "text/html" : path.ends_with(".css") ? "text/css"
                                                                                       : "text/javascript";
    webkit_uri_scheme_request_finish(req, in, f->size, mime);
    g_object_unref(in);
    return;
  }
  GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
  webkit_uri_scheme_request_finish_error(req, e);
  g_error_free(e);
}

// The answer is JSON text because kBridge parses it and takes its ok field; every call thus
// resolves to null. TRUE says the reply has been handled.
gboolean on_message(WebKitUserContentManager*, JSCValue* v, WebKitScriptMessageReply* reply, gpointer) {
  JSCValue* r = jsc_value_new_string(jsc_value_get_context(v), "{\"ok\":null}");
  webkit_script_message_reply_return_value(reply, r);
  g_object_unref(r);
  return TRUE;
}

// Hands the existing view to the first request and refuses later ones, as there is only one
// window.
WebKitWebView* create_view(WebKitAutomationSession*, gpointer) {
  if (g_given) return nullptr;
  g_given = true;
  return g_view;
}

void automation_started(WebKitWebContext*, WebKitAutomationSession* s, gpointer) {
  auto* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "bare");
  webkit_automation_session_set_application_info(s, info);
  webkit_application_info_unref(info);
  g_signal_connect(s, "create-web-view", G_CALLBACK(create_view), nullptr);
}

// listen resolves nothing and returns a function giving an empty unsubscribe function.
const char* kBridge =
    "window.invoke = (c, a) => window.webkit.messageHandlers.invoke.postMessage({c, a})"
    ".then((r) => JSON.parse(r).ok);"
    "window.listen = () => () => {};"
    "window.getVersion = () => Promise.resolve('0');"
    "window.appWindow = {isFullscreen: () => Promise.resolve(false), setFullscreen: () => Promise.resolve()};";

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  bool automation = argc > 1 && std::strcmp(argv[1], "--automation") == 0;
  WebKitWebContext* ctx = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(ctx, "sarvenix", serve, nullptr, nullptr);
  auto* sm = webkit_web_context_get_security_manager(ctx);
  // Lets WebKit treat the custom scheme as a secure origin and accept cross-origin style requests
  // to it.
  webkit_security_manager_register_uri_scheme_as_secure(sm, "sarvenix");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, "sarvenix");
  if (automation) {
    webkit_web_context_set_automation_allowed(ctx, TRUE);
    g_signal_connect(ctx, "automation-started", G_CALLBACK(automation_started), nullptr);
  }
  auto* ucm = webkit_user_content_manager_new();
  // The name "invoke" must be the same here, in the signal's detail and in kBridge.
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "invoke", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::invoke", G_CALLBACK(on_message), nullptr);
  // Injected at document start so that the functions exist before the page's own scripts run.
  auto* us = webkit_user_script_new(kBridge, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  // These properties can only be set while the view is being constructed.
  g_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm,
                                        "is-controlled-by-automation", automation, nullptr));
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), "bare");
  gtk_window_set_default_size(GTK_WINDOW(win), 1120, 720);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(g_view));
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(win);
  webkit_web_view_load_uri(g_view, "sarvenix://localhost/index.html");
  gtk_main();
  return 0;
}
