#include "shell/shell.hpp"
#include "shell/message_text.hpp"
#include "shell/clipboard_words.hpp"
#include "shell/dialog_lang.hpp"

#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "app/dispatcher.hpp"
#include "app/startup.hpp"
#include "attach/attachment.hpp"
#include "media/media_commands.hpp"
#include "util/build_config.hpp"
#include "shell/app_icon.hpp"
#include "shell/preview_rules.hpp"
#include "shell/render_mode.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace sx::shell {

std::string bridge_script(const std::string& token, const std::string& page);

namespace {

std::thread::id g_ui_thread;

std::string dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string reply_ok(const nlohmann::ordered_json& v) {
  nlohmann::ordered_json m;
  m["ok"] = v;
  return dump(m);
}

std::string reply_err(const std::string& text) {
  nlohmann::ordered_json m;
  m["err"] = text;
  return dump(m);
}

// The answer to one script message. WebKit reads each message into a
// JavaScript context of its own, which it lets go after some seconds
// without messages and replaces with a new one for the next; a value
// answering a message has to be made in the context WebKit holds at that
// moment. Given while the message is being handled, the answer is such a
// value, made in the message's own context. A command that answers later
// (a download failing after half a minute of passes) finds that context
// gone or replaced: keeping it alive to answer in it had the answer made
// in a context WebKit no longer uses and its whole VM torn down from our
// callback. A later answer goes as the reply's plain text instead (the
// error-message form, which WebKit passes on without making a JavaScript
// value here); the page's bridge reads the same JSON from either.
// Created, answered and freed on the UI thread.
struct MessageReply {
  WebKitScriptMessageReply* reply;
  JSCContext* handling = nullptr;  // the message's context, only while it is handled
  explicit MessageReply(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}
  ~MessageReply() { webkit_script_message_reply_unref(reply); }
  MessageReply(const MessageReply&) = delete;
  MessageReply& operator=(const MessageReply&) = delete;

  void send(const std::string& text) {
    if (handling) {
      JSCValue* v = jsc_value_new_string(handling, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
    } else {
      webkit_script_message_reply_return_error_message(reply, text.c_str());
    }
  }
};

// The page's own document: the one address that may hold the bridge, run
// in the main frame and call commands.
std::string page_address() { return std::string(kOrigin) + "/index.html"; }

bool is_page_address(std::string_view uri) {
  size_t end = uri.find_first_of("?#");
  return uri.substr(0, end) == page_address();
}

}  // namespace

// ---- UI thread --------------------------------------------------------------

void GtkUi::mark_ui_thread() { g_ui_thread = std::this_thread::get_id(); }

bool GtkUi::on_ui_thread() const { return std::this_thread::get_id() == g_ui_thread; }

void GtkUi::post(std::function<void()> fn) {
  // Always queued for the loop: run inline, GLib would call it on whatever
  // thread owns the context at the moment (a worker, once the loop ended).
  auto* f = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      f, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// ---- Shell --------------------------------------------------------------------

Shell::Shell(ShellContext ctx, Options opt) : ctx_(std::move(ctx)), opt_(opt) {}

Shell::~Shell() {
  *alive_ = false;
  drop_cards("the window is closing");
  remove_session_dir();
  // A shell torn down before its window (tests build several in one process)
  // must leave no signal of its widgets pointing at it: a late command call
  // from the page would otherwise reach a dead object.
  if (view_) {
    if (auto* ucm = webkit_web_view_get_user_content_manager(view_))
      g_signal_handlers_disconnect_by_data(ucm, this);
    g_signal_handlers_disconnect_by_data(view_, this);
  }
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
  }
  if (web_ctx_) g_signal_handlers_disconnect_by_data(web_ctx_, this);
  if (preview_ctx_) g_object_unref(preview_ctx_);
  if (preview_filter_) webkit_user_content_filter_unref(preview_filter_);
}

namespace {

void scheme_cb(WebKitURISchemeRequest* req, gpointer self) {
  static_cast<Shell*>(self)->serve(req);
}

gboolean script_message_cb(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer self) {
  static_cast<Shell*>(self)->on_script_message(value, reply);
  return TRUE;
}

gboolean policy_cb(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType t,
                   gpointer self) {
  return static_cast<Shell*>(self)->decide_policy(d, t);
}

// Dialogs reaching the view come from previewed pages (our page has its
// own alert and confirm): they are answered at once, so a preview looping
// on alert() cannot hold the window.
gboolean script_dialog_cb(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
    webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
  return TRUE;
}

void load_changed_cb(WebKitWebView*, WebKitLoadEvent ev, gpointer self) {
  if (ev == WEBKIT_LOAD_STARTED) static_cast<Shell*>(self)->on_load_started();
  if (ev == WEBKIT_LOAD_FINISHED) static_cast<Shell*>(self)->on_load_finished();
}

void view_destroyed_cb(GtkWidget*, gpointer self) { static_cast<Shell*>(self)->on_view_destroyed(); }

gboolean delete_cb(GtkWidget*, GdkEvent*, gpointer self) { return static_cast<Shell*>(self)->on_close_asked(true); }

// How long a closing window waits for the page's last save: a full disk or a
// stuck page must not keep the program from ending.
constexpr guint kCloseSaveLimitMs = 5000;

gboolean window_state_cb(GtkWidget*, GdkEventWindowState* e, gpointer self) {
  static_cast<Shell*>(self)->on_window_state(e);
  return FALSE;
}

WebKitWebView* automation_view_cb(WebKitAutomationSession*, gpointer self) {
  return static_cast<Shell*>(self)->on_automation_create_view();
}

void automation_started_cb(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
  auto* info = webkit_application_info_new();
  webkit_application_info_set_name(info, "Sarvenix");
  webkit_application_info_set_version(info, 3, 2, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view_cb), self);
}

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

namespace {
// The page chooses its language from the web view's preferred languages.
// WebKit takes them from the C library's locale alone, which is "C" when the
// session's language has no generated locale; the session's own list
// (LANGUAGE, LC_ALL, LC_MESSAGES, LANG) says what the user asked for.
void set_preferred_languages(WebKitWebContext* ctx) {
  std::vector<std::string> langs;
  for (const gchar* const* p = g_get_language_names(); p && *p; ++p) {
    std::string l = *p;
    l = l.substr(0, l.find_first_of(".@"));
    if (l.empty() || l == "C" || l == "POSIX") continue;
    for (char& c : l)
      if (c == '_') c = '-';
    if (std::find(langs.begin(), langs.end(), l) == langs.end()) langs.push_back(l);
  }
  if (langs.empty()) return;
  std::vector<const gchar*> list;
  for (const auto& l : langs) list.push_back(l.c_str());
  list.push_back(nullptr);
  webkit_web_context_set_preferred_languages(ctx, list.data());
}
}  // namespace

bool Shell::setup(App& app, std::string* error) {
  app_ = &app;
  // Before anything changes GTK's dark flag, so the session's own value is seen.
  desktop_scheme_ = std::make_unique<DesktopScheme>([this] {
    if (theme_ == "auto") apply_theme();
  });
  apply_theme();

  // Portable mode keeps the web view's data beside the program.
  if (auto wd = webview_data_dir()) {
    auto* mgr = webkit_website_data_manager_new("base-data-directory", wd->c_str(),
                                                "base-cache-directory", (*wd / "cache").c_str(),
                                                nullptr);
    web_ctx_ = webkit_web_context_new_with_website_data_manager(mgr);
    g_object_unref(mgr);
  } else {
    web_ctx_ = webkit_web_context_new();
  }
  set_preferred_languages(web_ctx_);
  webkit_web_context_register_uri_scheme(web_ctx_, kScheme, scheme_cb, this, nullptr);
  auto* sm = webkit_web_context_get_security_manager(web_ctx_);
  webkit_security_manager_register_uri_scheme_as_secure(sm, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kScheme);
  if (opt_.automation) {
    // Offered only when asked for on the command line.
    webkit_web_context_set_automation_allowed(web_ctx_, TRUE);
    g_signal_connect(web_ctx_, "automation-started", G_CALLBACK(automation_started_cb), this);
  }

  auto* ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "invoke", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::invoke",
                   G_CALLBACK(script_message_cb), this);
  auto script = bridge_script(ctx_.token, page_address());
  // Injected only into the page's own document; the script checks its
  // address again itself.
  const std::string page_pattern = page_address() + "*";
  const gchar* allow[] = {page_pattern.c_str(), nullptr};
  auto* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, us);
  webkit_user_script_unref(us);
  guard_previews();

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_ctx_,
                                       "user-content-manager", ucm, "is-controlled-by-automation",
                                       opt_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(ucm);
  if (!view_) {
    if (error) *error = "the web view cannot be created";
    return false;
  }
  auto* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, opt_.automation ? TRUE : FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings,
                                                              opt_.automation ? TRUE : FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  choose_paint_mode(view_, has_gpu_render_node(opt_.dri_dir));
  g_signal_connect(view_, "decide-policy", G_CALLBACK(policy_cb), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(script_dialog_cb), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(load_changed_cb), this);
  g_signal_connect(view_, "destroy", G_CALLBACK(view_destroyed_cb), this);
  g_signal_connect(view_, "drag-motion", G_CALLBACK(drag_motion_cb), this);
  g_signal_connect(view_, "drag-leave", G_CALLBACK(drag_leave_cb), this);
  g_signal_connect(view_, "drag-drop", G_CALLBACK(drag_drop_cb), this);
  g_signal_connect(view_, "drag-data-received", G_CALLBACK(drag_data_cb), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window_) {
    if (error) *error = "the main window cannot be created";
    return false;
  }
  gtk_widget_set_name(window_, "main");
  gtk_window_set_title(GTK_WINDOW(window_), "Sarvenix");
  set_window_mark(GTK_WINDOW(window_));
  gtk_window_set_default_size(GTK_WINDOW(window_), 1120, 720);
  GdkGeometry geo{};
  geo.min_width = 860;
  geo.min_height = 560;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geo, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window_), TRUE);
  overlay_ = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay_), GTK_WIDGET(view_));
  gtk_container_add(GTK_CONTAINER(window_), overlay_);
  g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     auto* sh = static_cast<Shell*>(self);
                     sh->on_window_destroyed();
                     gtk_main_quit();
                   }), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(window_state_cb), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(delete_cb), this);

  // Size to the monitor that holds the window, else the primary one.
  gtk_widget_realize(window_);
  GdkDisplay* disp = gtk_widget_get_display(window_);
  GdkMonitor* mon = nullptr;
  if (disp) {
    if (auto* gw = gtk_widget_get_window(window_)) mon = gdk_display_get_monitor_at_window(disp, gw);
    if (!mon) mon = gdk_display_get_primary_monitor(disp);
    if (!mon && gdk_display_get_n_monitors(disp) > 0) mon = gdk_display_get_monitor(disp, 0);
  }
  if (mon) {
    GdkRectangle r;
    gdk_monitor_get_geometry(mon, &r);
    int f = gdk_monitor_get_scale_factor(mon);
    if (r.width > 0 && r.height > 0) {
      // GDK gives logical pixels; the size rule starts from physical ones.
      auto sz = compute_window_size(double(r.width) * f, double(r.height) * f, f);
      int w = static_cast<int>(sz.width + 0.5), h = static_cast<int>(sz.height + 0.5);
      gtk_window_resize(GTK_WINDOW(window_), w, h);
      gtk_window_move(GTK_WINDOW(window_), r.x + (r.width - w) / 2, r.y + (r.height - h) / 2);
    }
  }
  if (opt_.autostart) gtk_window_iconify(GTK_WINDOW(window_));
  gtk_widget_show_all(window_);
  if (opt_.autostart) gtk_window_iconify(GTK_WINDOW(window_));

  webkit_web_view_load_uri(view_, page_address().c_str());
  return true;
}

void Shell::run() {
  gtk_main();
  // Ended from outside (a signal) with the window still there: the preview
  // goes with the program all the same.
  preview_close();
  remove_session_dir();
}

const std::string& Shell::session_dir(std::string* error) {
  if (session_dir_.empty()) {
    GError* err = nullptr;
    if (gchar* d = g_dir_make_tmp("sarvenix-XXXXXX", &err)) {
      session_dir_ = d;
      g_free(d);
    } else if (error) {
      *error = err ? err->message : "no temporary folder";
    }
    if (err) g_error_free(err);
  }
  return session_dir_;
}

void Shell::remove_session_dir() {
  if (session_dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(session_dir_, ec);  // links go, never what they lead to
  session_dir_.clear();
  drop_links_.clear();
}

void Shell::guard_previews() {
  // Compiled into the data folder, one program's at a time, and replaced at
  // each start: a folder of this run's own under /tmp stayed behind for
  // good whenever the program was killed.
  std::string store_dir;
  std::error_code ec;
  const auto kept = data_dir() / "preview-rules";
  if (std::filesystem::create_directories(kept, ec) || std::filesystem::is_directory(kept, ec)) {
    store_dir = kept.string();
  } else {
    std::string err;
    const std::string& dir = session_dir(&err);
    if (dir.empty()) {
      on_preview_guard(nullptr, err);
      return;
    }
    store_dir = dir + "/filters";
  }
  struct Job {
    std::shared_ptr<bool> alive;
    Shell* self;
  };
  auto* store = webkit_user_content_filter_store_new(store_dir.c_str());
  const std::string rules = preview_block_rules(std::string(kOrigin) + "/__preview/");
  GBytes* src = g_bytes_new(rules.data(), rules.size());
  webkit_user_content_filter_store_save(
      store, "preview", src, nullptr,
      [](GObject* o, GAsyncResult* res, gpointer p) {
        std::unique_ptr<Job> job(static_cast<Job*>(p));
        GError* e = nullptr;
        WebKitUserContentFilter* f =
            webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(o), res, &e);
        if (*job->alive) job->self->on_preview_guard(f, f ? "" : (e ? e->message : "?"));
        if (f) webkit_user_content_filter_unref(f);
        if (e) g_error_free(e);
        g_object_unref(o);
      },
      new Job{alive_, this});
  g_bytes_unref(src);
  // A compiler that never answers must not hold previews for good.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 15000,
      [](gpointer p) -> gboolean {
        auto* job = static_cast<Job*>(p);
        if (*job->alive) job->self->on_preview_guard(nullptr, "timed out");
        return G_SOURCE_REMOVE;
      },
      new Job{alive_, this}, [](gpointer p) { delete static_cast<Job*>(p); });
}

void Shell::on_preview_guard(WebKitUserContentFilter* filter, const std::string& error) {
  // Rules that arrive late still count; a failure only settles a wait.
  if (filter) {
    if (!preview_filter_) preview_filter_ = webkit_user_content_filter_ref(filter);
    preview_guard_ = Guard::Ready;
  } else if (preview_guard_ == Guard::Pending) {
    preview_guard_ = Guard::Failed;
    preview_guard_error_ = error;
  }
  auto waiting = std::move(waiting_previews_);
  waiting_previews_.clear();
  for (auto& w : waiting) w();
}

namespace {

// The time of the user's action that a start-up id carries ("…_TIME<n>"),
// or 0 when it carries none.
guint32 startup_id_time(const std::string& id) {
  auto at = id.rfind("_TIME");
  if (at == std::string::npos) return 0;
  char* end = nullptr;
  const char* digits = id.c_str() + at + 5;
  unsigned long long t = std::strtoull(digits, &end, 10);
  return end != digits && *end == '\0' && t <= G_MAXUINT32 ? static_cast<guint32>(t) : 0;
}

}  // namespace

void Shell::present(const std::string& startup_id) {
  // A window closing (hidden while its last save finishes) stays closed.
  if (!window_ || closing_) return;
  gtk_window_deiconify(GTK_WINDOW(window_));
  // A window manager lets a window take the focus from what the user last
  // did only with the time of a newer action of theirs; without one (time
  // 0) it only marks the window as asking for attention, and leaves it on
  // its own workspace. The launcher's id carries the time of the click;
  // GTK sets it on the window and tells the launcher the start is done.
  guint32 time = startup_id_time(startup_id);
  if (!startup_id.empty()) gtk_window_set_startup_id(GTK_WINDOW(window_), startup_id.c_str());
#ifdef GDK_WINDOWING_X11
  GdkWindow* gw = gtk_widget_get_window(window_);
  if (gw && GDK_IS_X11_WINDOW(gw)) {
    // Started from a terminal: the request is the user's action of this moment.
    if (!time) time = gdk_x11_get_server_time(gw);
    // A window manager may let a program activate only windows on the
    // workspace shown (openbox does): the window comes to the user's
    // workspace rather than asking for attention on its own.
    gdk_x11_window_move_to_current_desktop(gw);
  }
#endif
  gtk_window_present_with_time(GTK_WINDOW(window_), time ? time : GDK_CURRENT_TIME);
}

namespace {

// Answers a request of our scheme with `size` bytes from `in` (taking its
// reference), of type `mime` ("type; charset"), with the headers given.
void finish_with(WebKitURISchemeRequest* req, GInputStream* in, std::size_t size, const std::string& mime,
                 std::initializer_list<std::pair<const char*, const char*>> headers) {
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(in, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(resp, 200, nullptr);
  std::string bare_mime = mime.substr(0, mime.find(';'));
  webkit_uri_scheme_response_set_content_type(resp, bare_mime.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // These headers replace the response's own, so the type goes in too.
  soup_message_headers_append(h, "Content-Type", mime.c_str());
  for (const auto& [name, value] : headers) soup_message_headers_append(h, name, value);
  soup_message_headers_append(h, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(in);
}

GInputStream* text_stream(const std::string& text) {
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  return in;
}

}  // namespace

void Shell::serve(WebKitURISchemeRequest* req) {
  std::string uri = webkit_uri_scheme_request_get_uri(req);
  const char* p = webkit_uri_scheme_request_get_path(req);
  std::string path = p ? p : "/";
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  bool ours = uri.rfind(std::string(kOrigin) + "/", 0) == 0;
  if (ours && path == "__invoke") {
    serve_invoke(req);
    return;
  }
  if (ours && path == "__card") {
    serve_card(req, uri);
    return;
  }
  const ShellContext::File* f = ours ? ctx_.find(path) : nullptr;
  if (!f) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path.c_str());
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  finish_with(req, g_memory_input_stream_new_from_data(f->data, static_cast<gssize>(f->size), nullptr), f->size, f->mime,
              {{"Content-Security-Policy", ctx_.csp.c_str()}, {"X-Content-Type-Options", "nosniff"}});
}

namespace {

void finish_text(WebKitURISchemeRequest* req, const std::string& text) {
  finish_with(req, text_stream(text), text.size(), "application/json; charset=utf-8", {});
}

// The whole body of a request, from its stream (WebKit hands the body over in
// memory, but reading it out costs tens of milliseconds per megabyte: this
// runs off the window's thread). The stream stays the caller's: it holds the
// request's form data, whose count of references is not thread-safe, so it
// is let go on the window's thread, where WebKit takes and drops it.
std::string request_body(GInputStream* in) {
  std::string out;
  if (!in) return out;
  // Read straight into the string, in large steps.
  std::size_t have = 0;
  for (;;) {
    if (out.size() - have < (1u << 20)) out.resize(std::max<std::size_t>(have + (1u << 20), out.size() * 2));
    gssize n = g_input_stream_read(in, out.data() + have, out.size() - have, nullptr, nullptr);
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  return out;
}

}  // namespace

// A command call whose one long text (a chat to save) comes as the body of a
// POST on our scheme: through the message handler it would be escaped into
// JSON and read back on this thread, holding up every other call. The same
// proof as for the handler: only our page's main frame holds the token.
void Shell::serve_invoke(WebKitURISchemeRequest* req) {
  auto refuse = [&](const char* why) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "%s", why);
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
  };
  const char* method = webkit_uri_scheme_request_get_http_method(req);
  SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req);
  const char* token = h ? soup_message_headers_get_one(h, "X-Sarvenix-Token") : nullptr;
  const char* cur = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  if (!method || std::string_view(method) != "POST" || !token || ctx_.token != token ||
      webkit_uri_scheme_request_get_web_view(req) != view_ || !cur || !is_page_address(cur)) {
    refuse("command refused: not from the Sarvenix page");
    return;
  }
  const char* name = soup_message_headers_get_one(h, "X-Sarvenix-Command");
  const char* raw = soup_message_headers_get_one(h, "X-Sarvenix-Args");
  nlohmann::json args = nlohmann::json::object();
  if (raw) {
    char* text = g_uri_unescape_string(raw, nullptr);
    args = nlohmann::json::parse(text ? mend_lone_surrogates(text) : std::string(), nullptr, false);
    g_free(text);
  }
  if (!name || !*name || !args.is_object()) {
    refuse("command refused: the message names no command");
    return;
  }
  g_object_ref(req);
  auto done = [req](std::string text) {
    finish_text(req, text);
    g_object_unref(req);
  };
  CommandCall call;
  call.name = name;
  call.args = std::move(args);
  call.window = WindowRef{window_, true};
  call.answer = [app = app_, done](CmdResult r) {
    std::string text = r ? reply_ok(*r) : reply_err(r.error());
    app->ui.post([done, text = std::move(text)] { done(text); });
  };
  // A long text comes in parts (X-Sarvenix-Part "more" until the "last"),
  // kept here by the page's upload number until the command runs.
  const char* upload_h = soup_message_headers_get_one(h, "X-Sarvenix-Upload");
  const char* part_h = soup_message_headers_get_one(h, "X-Sarvenix-Part");
  std::string upload = upload_h ? upload_h : "";
  bool more = part_h && std::string_view(part_h) == "more";
  // The body is read on a task; the command starts back on this thread, as
  // every other command does.
  app_->rt.spawn([this, alive = alive_, app = app_, in = webkit_uri_scheme_request_get_http_body(req),
                  call = std::move(call), done, upload, more](std::stop_token) mutable {
    std::string body = request_body(in);
    app->ui.post([this, alive, app, in, call = std::move(call), done, upload, more, body = std::move(body)]() mutable {
      if (in) g_object_unref(in);
      if (!*alive) return done(reply_err("the window is closing"));
      if (more) {
        if (uploads_.size() >= 4 && !uploads_.count(upload)) uploads_.erase(uploads_.begin());
        uploads_[upload] += body;
        return done(reply_ok(nullptr));
      }
      if (auto it = uploads_.find(upload); it != uploads_.end()) {
        body.insert(0, it->second);
        uploads_.erase(it);
      }
      call.args["text"] = std::move(body);
      std::string cmd = call.name;
      if (!command_dispatcher(*app, command_table(), std::move(call))) done(reply_err("Command " + cmd + " not found"));
    });
  });
}

// A gallery card's picture (`__card?p=` and the file's path, escaped): the
// page draws a hundred of them by address rather than carrying their bytes.
// Only this window's page is answered, and only with a picture of the works
// folder.
void Shell::serve_card(WebKitURISchemeRequest* req, const std::string& uri) {
  auto refuse = [&](const char* why) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "%s", why);
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
  };
  const char* cur = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  if (webkit_uri_scheme_request_get_web_view(req) != view_ || !cur || !is_page_address(cur))
    return refuse("picture refused: not from the Sarvenix page");
  std::string wanted;
  if (auto q = uri.find('?'); q != std::string::npos && uri.compare(q + 1, 2, "p=") == 0) {
    std::string raw = uri.substr(q + 3);
    raw = raw.substr(0, raw.find_first_of("&#"));
    // Nothing for an escaped NUL or a broken escape.
    if (char* text = g_uri_unescape_string(raw.c_str(), nullptr)) {
      wanted = text;
      g_free(text);
    }
  }
  if (wanted.empty()) return refuse("picture refused: no path");
  g_object_ref(req);
  cards_waiting_.emplace_back(req, std::move(wanted));
  pump_cards();
}

// The works folder of one batch of cards: found by the first card read, so
// a page of a hundred cards probes the disk for it once.
struct Shell::CardBatch {
  std::mutex mu;
  bool found = false;
  std::optional<std::filesystem::path> root;
};

namespace {
// Cards read at once: each reads and decodes a whole picture, and the
// blocking pool serves everything else the page asks of the disk meanwhile.
constexpr unsigned kCardsAtOnce = 3;

void finish_card_error(WebKitURISchemeRequest* req, const char* why) {
  GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", why);
  webkit_uri_scheme_request_finish_error(req, err);
  g_error_free(err);
  g_object_unref(req);
}
}  // namespace

// Cards are read on the blocking pool a few at a time; one waiting holds no
// thread. WebKit is answered on this thread.
void Shell::pump_cards() {
  if (cards_waiting_.empty() && cards_reading_ == 0) card_batch_.reset();
  while (cards_reading_ < kCardsAtOnce && !cards_waiting_.empty()) {
    WebKitURISchemeRequest* req = cards_waiting_.front().first;
    std::string wanted = std::move(cards_waiting_.front().second);
    cards_waiting_.pop_front();
    if (!card_batch_) card_batch_ = std::make_shared<CardBatch>();
    ++cards_reading_;
    app_->rt.blocking([self = this, alive = alive_, app = app_, batch = card_batch_, req, wanted = std::move(wanted)] {
      std::optional<std::filesystem::path> root;
      {
        std::lock_guard lk(batch->mu);
        if (!batch->found) batch->root = work_card_root();
        batch->found = true;
        root = batch->root;
      }
      auto pic = root ? work_card_picture(wanted, *root)
                      : std::expected<CardPicture, std::string>(std::unexpected("no works folder"));
      app->ui.post([self, alive, req, pic = std::move(pic)]() mutable {
        if (!*alive) return finish_card_error(req, "the window is closing");
        --self->cards_reading_;
        if (!pic) {
          finish_card_error(req, pic.error().c_str());
        } else {
          auto* bytes = g_bytes_new(pic->bytes.data(), pic->bytes.size());
          GInputStream* in = g_memory_input_stream_new_from_bytes(bytes);
          g_bytes_unref(bytes);
          finish_with(req, in, pic->bytes.size(), pic->mime, {{"X-Content-Type-Options", "nosniff"}});
          g_object_unref(req);
        }
        self->pump_cards();
      });
      return true;
    });
  }
}

// Cards still waiting when their page or window goes are never read.
void Shell::drop_cards(const char* why) {
  auto waiting = std::move(cards_waiting_);
  cards_waiting_.clear();
  for (auto& [req, wanted] : waiting) finish_card_error(req, why);
}

void Shell::serve_preview(WebKitURISchemeRequest* req, const std::string& id) {
  const std::string* doc = nullptr;
  for (const auto& [k, v] : previews_)
    if (k == id) doc = &v;
  if (!doc) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "preview gone");
    webkit_uri_scheme_request_finish_error(req, err);
    g_error_free(err);
    return;
  }
  finish_with(req, text_stream(*doc), doc->size(), "text/html; charset=utf-8",
              {{"Content-Security-Policy", ctx_.preview_csp.c_str()}, {"X-Content-Type-Options", "nosniff"}});
}

gboolean Shell::decide_policy(WebKitPolicyDecision* d, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // The main frame holds only the page itself (the page has no frames;
    // previews have a view of their own).
    auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(d);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(rd)) return FALSE;
    WebKitURIRequest* r = webkit_response_policy_decision_get_request(rd);
    const char* uri = r ? webkit_uri_request_get_uri(r) : nullptr;
    if (uri && is_page_address(uri)) return FALSE;
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
  WebKitNavigationAction* act = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* r = webkit_navigation_action_get_request(act);
  std::string uri = r ? webkit_uri_request_get_uri(r) : "";
  // Any other address of ours (a preview's, one that names no file) would
  // fail and leave the window blank.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_address(uri)) {
    webkit_policy_decision_use(d);
    return TRUE;
  }
  // Our page never leaves our scheme, and opens no windows of its own.
  webkit_policy_decision_ignore(d);
  return TRUE;
}

void Shell::on_load_started() {
  // A reload (a new interface language) brings a fresh page: events wait for
  // its listeners, and its preview panel is closed.
  page_loaded_ = false;
  preview_close();
  uploads_.clear();
  drop_cards("the page is gone");
}

// How long the page may take to say whether it must ask before closing; a
// stuck page must not keep the window from closing.
constexpr guint kCloseAskLimitMs = 3000;

gboolean Shell::on_close_asked(bool ask) {
  if (closing_) return TRUE;
  if (!view_ || !page_loaded_) return FALSE;  // nothing of the page to wait for
  if (!ask) {
    begin_close();
    return TRUE;
  }
  if (asking_close_) return TRUE;
  asking_close_ = true;
  struct Ask {
    std::shared_ptr<bool> alive;
    Shell* self;
  };
  // True (close) unless saves are failing and the person keeps the window.
  static const char kAsk[] = "return typeof chatCloseAllowed === 'function' ? chatCloseAllowed() : true;";
  webkit_web_view_call_async_javascript_function(
      view_, kAsk, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* o, GAsyncResult* res, gpointer p) {
        std::unique_ptr<Ask> job(static_cast<Ask*>(p));
        GError* e = nullptr;
        bool close = true;
        if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(o), res, &e)) {
          if (jsc_value_is_boolean(v)) close = jsc_value_to_boolean(v);
          g_object_unref(v);
        }
        if (e) g_error_free(e);
        if (!*job->alive || !job->self->asking_close_) return;
        job->self->asking_close_ = false;
        if (close) job->self->begin_close();
      },
      new Ask{alive_, this});
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kCloseAskLimitMs,
      [](gpointer p) -> gboolean {
        auto* job = static_cast<Ask*>(p);
        // A question on the screen waits for its answer; a page that never
        // answered is not waited for.
        if (*job->alive && job->self->asking_close_ && job->self->dialogs_open_ == 0) {
          job->self->asking_close_ = false;
          job->self->begin_close();
        }
        return G_SOURCE_REMOVE;
      },
      new Ask{alive_, this}, [](gpointer p) { delete static_cast<Ask*>(p); });
  return TRUE;
}

void Shell::begin_close() {
  if (closing_ || !window_) return;
  closing_ = true;
  asking_close_ = false;
  // Gone from the screen at once; the program ends when the save is done.
  gtk_widget_hide(window_);
  struct Job {
    std::shared_ptr<bool> alive;
    Shell* self;
  };
  static const char kFlush[] = "return typeof flushChats === 'function' ? flushChats().then(() => null, () => null) : null;";
  webkit_web_view_call_async_javascript_function(
      view_, kFlush, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* o, GAsyncResult* res, gpointer p) {
        std::unique_ptr<Job> job(static_cast<Job*>(p));
        GError* e = nullptr;
        if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(o), res, &e)) g_object_unref(v);
        if (e) g_error_free(e);
        if (*job->alive) job->self->finish_close();
      },
      new Job{alive_, this});
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kCloseSaveLimitMs,
      [](gpointer p) -> gboolean {
        auto* job = static_cast<Job*>(p);
        if (*job->alive) job->self->finish_close();
        return G_SOURCE_REMOVE;
      },
      new Job{alive_, this}, [](gpointer p) { delete static_cast<Job*>(p); });
}

void Shell::close_from_outside() {
  if (window_ && !closing_ && on_close_asked()) return;
  gtk_main_quit();
}

void Shell::finish_close() {
  if (window_) gtk_widget_destroy(window_);
}

void Shell::on_window_destroyed() {
  // The preview's process may be looping: without this it would outlive the
  // window until WebKit's own watchdog ends it, seconds later. The window's
  // children still exist while its "destroy" signal runs.
  preview_close();
  window_ = nullptr;
  overlay_ = nullptr;
  preview_view_ = nullptr;
}

void Shell::on_view_destroyed() {
  view_ = nullptr;
  pending_events_.clear();
}

void Shell::on_load_finished() {
  page_loaded_ = true;
  auto pending = std::move(pending_events_);
  pending_events_.clear();
  for (auto& js : pending) eval_js(js);
}

WebKitWebView* Shell::on_automation_create_view() {
  if (automation_view_given_) return nullptr;
  automation_view_given_ = true;
  return view_;
}

void Shell::on_window_state(GdkEventWindowState* e) {
  if (e->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) {
    fullscreen_ = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    emit("window-fullscreen", {{"on", fullscreen_}});
  }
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

void Shell::eval_js(const std::string& js) {
  if (!view_) return;
  webkit_web_view_evaluate_javascript(view_, js.c_str(), static_cast<gssize>(js.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void Shell::emit(const std::string& name, const nlohmann::ordered_json& payload) {
  std::string js = "window.__sxEmit && window.__sxEmit(" + nlohmann::json(name).dump() + "," +
                   payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + ")";
  auto deliver = [this, js = std::move(js)]() mutable {
    if (!view_) return;  // the window is gone
    if (!page_loaded_) pending_events_.push_back(std::move(js));
    else eval_js(js);
  };
  if (app_ && app_->ui.on_ui_thread()) deliver();
  else GtkUi().post(std::move(deliver));
}

void Shell::on_script_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  // Answered once, from any thread: at once while the message is handled
  // here, else later on the UI thread.
  auto* mr = new MessageReply(reply);
  mr->handling = jsc_value_get_context(value);
  auto slot = std::make_shared<std::atomic<MessageReply*>>(mr);
  auto finish = [slot](const std::string& text) {
    if (MessageReply* p = slot->exchange(nullptr)) {
      p->send(text);
      delete p;
    }
  };
  std::function<void(std::string)> answer = [ui = &app_->ui, finish](std::string text) {
    if (ui->on_ui_thread()) return finish(text);
    ui->post([finish, text = std::move(text)] { finish(text); });
  };
  // Past this function the message's context is WebKit's alone.
  struct EndHandling {
    std::shared_ptr<std::atomic<MessageReply*>> slot;
    MessageReply* mr;
    ~EndHandling() {
      if (slot->load() == mr) mr->handling = nullptr;
    }
  } end_handling{slot, mr};
  auto reject = [&](const std::string& text) { answer(reply_err(text)); };

  // Only our own page, in its main frame (the only one that holds the
  // token), may call commands: the view shows the page, and the calling
  // document says it is the page.
  const char* cur = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  if (!cur || !is_page_address(cur)) {
    reject("command refused: not from the Sarvenix page");
    return;
  }
  std::string text;
  if (char* t = jsc_value_to_json(value, 0)) {
    text = t;
    g_free(t);
  }
  nlohmann::json msg = nlohmann::json::parse(mend_lone_surrogates(text), nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) {
    reject("command refused: the message is not a JSON object");
    return;
  }
  auto field = [&](const char* k) -> std::string {
    auto it = msg.find(k);
    return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (field("t") != ctx_.token || !is_page_address(field("d"))) {
    reject("command refused: not from the Sarvenix page");
    return;
  }
  if (field("c").empty()) {
    reject("command refused: the message names no command");
    return;
  }
  std::string cmd = msg["c"].get<std::string>();
  nlohmann::json args = msg.contains("a") ? msg["a"] : nlohmann::json::object();
  if (cmd.rfind("__shell:", 0) == 0) {
    handle_shell_message(cmd.substr(8), args, answer);
    return;
  }
  CommandCall call;
  call.name = cmd;
  call.args = std::move(args);
  call.window = WindowRef{window_, true};
  call.answer = [answer](CmdResult r) { answer(r ? reply_ok(*r) : reply_err(r.error())); };
  if (!command_dispatcher(*app_, command_table(), std::move(call)))
    reject("Command " + cmd + " not found");
}

void Shell::handle_shell_message(const std::string& cmd, const nlohmann::json& args,
                                 std::function<void(std::string)> reply) {
  if (cmd == "isFullscreen") return reply(reply_ok(fullscreen_));
  if (cmd == "setFullscreen") {
    bool v = args.value("value", false);
    if (window_ && v) gtk_window_fullscreen(GTK_WINDOW(window_));
    else if (window_) gtk_window_unfullscreen(GTK_WINDOW(window_));
    // The window manager confirms later (or never, without one); answer
    // with what was asked so the page's next toggle goes the other way.
    fullscreen_ = v;
    return reply(reply_ok(nullptr));
  }
  if (cmd == "version") return reply(reply_ok(SX_APP_VERSION));
  if (cmd == "clipboardImage" || cmd == "clipboardFiles") {
    // An owner that serves one reader at a time (xclip) leaves a read asked
    // for while it sends a picture in pieces unanswered until GTK gives up
    // after 30 s: one read at a time, and a paste meanwhile is told why
    // nothing comes.
    if (clipboard_reading_) return reply(reply_err(clipboard_reading_));
  }
  if (cmd == "clipboardImage") {
    // The page's paste event carries no picture in this web view: the
    // picture is read here, as the bytes its owner offers in a format we
    // decode, and is checked and shrunk off this thread. Every step is a
    // request answered later, so the window goes on meanwhile while GTK
    // bounds the wait for the owner. The answer may be given from any thread.
    struct Paste {
      App* app;
      Shell* shell;
      std::shared_ptr<bool> alive;
      std::function<void(std::string)> answer;
      GdkAtom pick = GDK_NONE;
      // The clipboard is free for the next read.
      void read() {
        if (*alive) shell->clipboard_reading_ = nullptr;
      }
    };
    clipboard_reading_ = "上一张图片还在读取，请稍等一下再粘贴";
    gtk_clipboard_request_contents(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), gdk_atom_intern_static_string("TARGETS"),
        [](GtkClipboard*, GtkSelectionData* list, gpointer p) {
          auto* paste = static_cast<Paste*>(p);
          GdkAtom* offered = nullptr;
          gint n = 0;
          if (!gtk_selection_data_get_targets(list, &offered, &n)) n = 0;
          for (const char* type : {"image/png", "image/jpeg", "image/webp", "image/gif", "image/bmp"})
            for (gint i = 0; paste->pick == GDK_NONE && i < n; ++i)
              if (offered[i] == gdk_atom_intern_static_string(type)) paste->pick = offered[i];
          if (paste->pick == GDK_NONE) {
            std::vector<std::string> types;
            for (gint i = 0; i < n; ++i) {
              gchar* name = gdk_atom_name(offered[i]);
              types.emplace_back(name ? name : "");
              g_free(name);
            }
            const bool text = n > 0 && gtk_targets_include_text(offered, n);
            g_free(offered);
            paste->read();
            // Text is the web view's to paste; an empty clipboard pastes nothing.
            auto why = text ? std::string() : clipboard_unpasted(types);
            paste->answer(why.empty() ? reply_ok(nullptr) : reply_err(why));
            delete paste;
            return;
          }
          g_free(offered);
          // GTK deletes the list's property only after this returns: asked
          // now, the owner would take that deletion for the go-ahead of a
          // transfer in pieces, and the pieces would run out of step.
          g_idle_add_full(G_PRIORITY_DEFAULT, [](gpointer p) -> gboolean {
            auto* paste = static_cast<Paste*>(p);
            gtk_clipboard_request_contents(
              gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), paste->pick,
              [](GtkClipboard*, GtkSelectionData* got, gpointer p) {
                std::unique_ptr<Paste> paste(static_cast<Paste*>(p));
                paste->read();
                const guchar* data = gtk_selection_data_get_data(got);
                const gint size = gtk_selection_data_get_length(got);
                // An empty picture, or an owner that never sent it.
                if (!data || size <= 0)
                  return paste->answer(reply_err("没能从剪贴板读到图片，请在原来的程序里重新复制后再粘贴"));
                paste->app->rt.blocking([bytes = std::string(reinterpret_cast<const char*>(data), size),
                                         answer = std::move(paste->answer)] {
                  auto url = pasted_picture(bytes);
                  answer(url ? reply_ok(*url) : reply_err(url.error()));
                  return true;
                });
              },
              paste);
            return G_SOURCE_REMOVE;
          }, paste, nullptr);
        },
        new Paste{app_, this, alive_, std::move(reply)});
    return;
  }
  if (cmd == "clipboardFiles") {
    // What a file manager's copy names, as local paths (the page sees its
    // file: addresses as an empty list), and the other addresses in it, as
    // the text they are. Each path as a dropped file's is given, so that a
    // name that is not UTF-8 still opens.
    struct Ask {
      Shell* shell;
      std::shared_ptr<bool> alive;
      std::function<void(std::string)> answer;
    };
    clipboard_reading_ = "上一次复制的文件还在读取，请稍等一下再粘贴";
    gtk_clipboard_request_uris(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, gchar** uris, gpointer p) {
          std::unique_ptr<Ask> ask(static_cast<Ask*>(p));
          if (!*ask->alive) return ask->answer(reply_err("the window is closing"));
          ask->shell->clipboard_reading_ = nullptr;
          auto paths = nlohmann::ordered_json::array();
          auto links = nlohmann::ordered_json::array();
          for (gchar** u = uris; u && *u; ++u) {
            // Addresses on other machines and other schemes name no file here.
            if (gchar* path = g_filename_from_uri(*u, nullptr, nullptr)) {
              paths.push_back(ask->shell->dropped_path(path));
              g_free(path);
            } else if (g_utf8_validate(*u, -1, nullptr)) {
              links.push_back(*u);
            }
          }
          ask->answer(reply_ok({{"paths", std::move(paths)}, {"links", std::move(links)}}));
        },
        new Ask{this, alive_, std::move(reply)});
    return;
  }
  if (cmd == "previewShow") {
    std::string html = args.contains("html") && args["html"].is_string() ? args["html"].get<std::string>() : std::string();
    // A preview is shown only once the rules that keep it off local
    // addresses are in place.
    auto show = [this, html = std::move(html), rect = args.value("rect", nlohmann::json::object()), reply]() {
      if (preview_guard_ != Guard::Ready)
        return reply(reply_err("预览的网络限制没能启用：" + preview_guard_error_));
      preview_show(html, rect);
      reply(reply_ok(nullptr));
    };
    if (preview_guard_ == Guard::Pending) waiting_previews_.push_back(std::move(show));
    else show();
    return;
  }
  if (cmd == "previewPlace") {
    preview_place(args.value("rect", nlohmann::json::object()));
    return reply(reply_ok(nullptr));
  }
  if (cmd == "previewClose") {
    preview_close();
    return reply(reply_ok(nullptr));
  }
  if (cmd == "openLink") {
    std::string url = args.value("url", "");
    for (const char* s : {"http:", "https:", "mailto:", "tel:"})
      if (url.rfind(s, 0) == 0) {
        (void)open(url);
        break;
      }
    return reply(reply_ok(nullptr));
  }
  if (cmd == "alert" || cmd == "confirm") {
    std::string text = args.value("message", "");
    bool is_confirm = cmd == "confirm";
    // The buttons are GTK's words: in the page's language, as the message is.
    if (auto l = args.find("lang"); l != args.end() && l->is_string()) use_dialog_language(l->get<std::string>());
    GtkWidget* dlg = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL,
                                            is_confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                            is_confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK,
                                            "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dlg), "Sarvenix");
    ++dialogs_open_;
    auto* cb = new std::function<void(std::string)>([this, alive = alive_, reply = std::move(reply)](std::string v) {
      if (*alive) --dialogs_open_;
      reply(std::move(v));
    });
    g_signal_connect_data(
        dlg, "response",
        G_CALLBACK(+[](GtkDialog* d, gint resp, gpointer p) {
          auto* f = static_cast<std::function<void(std::string)>*>(p);
          (*f)(reply_ok(resp == GTK_RESPONSE_OK));
          gtk_widget_destroy(GTK_WIDGET(d));
        }),
        cb, [](gpointer p, GClosure*) { delete static_cast<std::function<void(std::string)>*>(p); },
        GConnectFlags(0));
    gtk_widget_show(dlg);
    return;
  }
  reply(reply_err("Command " + cmd + " not found"));
}

void Shell::set_theme(const WindowRef&, const std::string& theme) {
  theme_ = theme == "light" || theme == "dark" ? theme : "auto";
  apply_theme();
}

// The frame (and the web view's colour scheme, which follows GTK's flag) is
// dark when the page says so, or in "auto" when the desktop is dark.
void Shell::apply_theme() {
  GtkSettings* s = gtk_settings_get_default();
  if (!s) return;
  bool dark = theme_ == "dark" || (theme_ == "auto" && desktop_scheme_ && desktop_scheme_->dark());
  gboolean cur = FALSE;
  g_object_get(s, "gtk-application-prefer-dark-theme", &cur, nullptr);
  if (bool(cur) != dark) g_object_set(s, "gtk-application-prefer-dark-theme", gboolean(dark), nullptr);
}

namespace {

// Runs fn on the UI thread and waits for it, at most `limit`: a worker must
// not hang on a stuck event loop.
template <class T>
std::optional<T> on_ui_and_wait(UiThread& ui, std::function<T()> fn,
                                std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  if (ui.on_ui_thread()) return fn();
  struct Box {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> v;
  };
  auto box = std::make_shared<Box>();
  ui.post([box, fn = std::move(fn)] {
    T r = fn();
    std::lock_guard lk(box->mu);
    box->v = std::move(r);
    box->cv.notify_all();
  });
  std::unique_lock lk(box->mu);
  box->cv.wait_for(lk, limit, [&] { return box->v.has_value(); });
  return box->v;
}

}  // namespace

std::optional<WindowCtl::MainWindowState> Shell::main_window_state() {
  auto r = on_ui_and_wait<std::optional<MainWindowState>>(app_->ui, [this]() -> std::optional<MainWindowState> {
    if (!window_) return std::nullopt;
    MainWindowState st;
    st.visible = gtk_widget_get_visible(window_);
    GdkWindow* gw = gtk_widget_get_window(window_);
    st.minimised = gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED);
    return st;
  });
  return r ? *r : std::nullopt;
}

void Shell::hide_main_window() {
  on_ui_and_wait<bool>(app_->ui, [this] {
    if (window_) gtk_widget_hide(window_);
    // Let the server take the window off the screen before the caller looks.
    gdk_display_sync(gdk_display_get_default());
    return true;
  });
}

void Shell::show_main_window() {
  on_ui_and_wait<bool>(app_->ui, [this] {
    if (window_) gtk_widget_show(window_);
    return true;
  });
}

std::optional<std::string> Shell::open(const std::string& target) { return opener_.open(target); }

std::optional<std::string> Shell::reveal(const std::string& path) { return opener_.reveal(path); }

// ---- file dialogs -----------------------------------------------------------

namespace {
struct DialogWait {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  bool abandoned = false;  // the caller stopped waiting before it opened (UI thread only)
  std::vector<std::string> result;
  GtkFileChooserNative* dlg = nullptr;
};

// How long a dialog waits for the page to translate its texts.
constexpr guint kPageTextsWaitMs = 1000;

struct PageTextsAsk {
  std::vector<std::string> texts;
  std::function<void(std::vector<std::string>)> then;
  bool done = false;
  guint timer = 0;

  void finish(std::vector<std::string> out) {
    if (done) return;
    done = true;
    if (timer) g_source_remove(timer);
    timer = 0;
    // The page's language comes after its texts: the dialog's own words follow it.
    if (!out.empty() && out.size() == texts.size() + 1) {
      use_dialog_language(out.back());
      out.pop_back();
    }
    then(out.size() == texts.size() ? std::move(out) : std::move(texts));
  }
};
using PageTextsRef = std::shared_ptr<PageTextsAsk>;

void page_texts_answer(GObject* src, GAsyncResult* res, gpointer p) {
  std::unique_ptr<PageTextsRef> ask(static_cast<PageTextsRef*>(p));
  std::vector<std::string> out;
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(src), res, &err);
  if (err) g_error_free(err);
  if (v) {
    if (jsc_value_is_string(v)) {
      char* text = jsc_value_to_string(v);
      auto j = nlohmann::json::parse(text ? text : "", nullptr, false);
      g_free(text);
      if (j.is_array())
        for (auto& e : j)
          if (e.is_string()) out.push_back(e.get<std::string>());
    }
    g_object_unref(v);
  }
  (*ask)->finish(std::move(out));
}
}  // namespace

void Shell::page_texts(std::vector<std::string> texts,
                       std::function<void(std::vector<std::string>)> then) {
  if (!view_ || !page_loaded_ || texts.empty()) {
    then(std::move(texts));
    return;
  }
  auto ask = std::make_shared<PageTextsAsk>();
  ask->then = std::move(then);
  std::string js =
      "(function (a) { try { return JSON.stringify(a.map(function (t) {"
      " return typeof tr === 'function' ? String(tr(t)) : t; }).concat([String(window.LANG || '')]));"
      " } catch (e) { return ''; } })(" +
      nlohmann::json(texts).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
  ask->texts = std::move(texts);
  ask->timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kPageTextsWaitMs,
      +[](gpointer p) -> gboolean {
        auto& a = *static_cast<PageTextsRef*>(p);
        a->timer = 0;  // this source ends here
        a->finish({});
        return G_SOURCE_REMOVE;
      },
      new PageTextsRef(ask), [](gpointer p) { delete static_cast<PageTextsRef*>(p); });
  webkit_web_view_evaluate_javascript(view_, js.c_str(), static_cast<gssize>(js.size()), nullptr,
                                      nullptr, nullptr, page_texts_answer, new PageTextsRef(ask));
}

std::vector<std::string> Shell::run_file_dialog(GtkFileChooserAction action,
                                                const std::string& title,
                                                const std::vector<FileFilter>& filters,
                                                bool multiple, const std::string& name,
                                                std::stop_token stop, const std::string& folder) {
  // The dialog runs on the UI thread and this waits for it: from the UI
  // thread itself that would never end.
  if (app_->ui.on_ui_thread() || !window_) return {};
  auto w = std::make_shared<DialogWait>();
  // The title and the filters' names are the page's texts: shown in its language.
  std::vector<std::string> texts{title};
  for (auto& f : filters) texts.push_back(f.name);
  app_->ui.post([this, w, action, texts = std::move(texts), filters, multiple, name, folder] {
    page_texts(texts, [this, w, action, filters, multiple, name, folder](std::vector<std::string> shown) {
      if (!window_ || w->abandoned) {
        std::lock_guard lk(w->mu);
        w->done = true;
        w->cv.notify_all();
        return;
      }
      auto* dlg = gtk_file_chooser_native_new(shown[0].c_str(), GTK_WINDOW(window_), action,
                                              nullptr, nullptr);
      w->dlg = dlg;
      auto* fc = GTK_FILE_CHOOSER(dlg);
      gtk_file_chooser_set_select_multiple(fc, multiple);
      if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        gtk_file_chooser_set_do_overwrite_confirmation(fc, TRUE);
        gtk_file_chooser_set_current_name(fc, name.c_str());
      }
      if (!folder.empty() && g_file_test(folder.c_str(), G_FILE_TEST_IS_DIR))
        gtk_file_chooser_set_current_folder(fc, folder.c_str());
      for (std::size_t i = 0; i < filters.size(); i++) {
        auto& f = filters[i];
        auto* ff = gtk_file_filter_new();
        gtk_file_filter_set_name(ff, shown[i + 1].c_str());
        for (auto& p : f.patterns) gtk_file_filter_add_pattern(ff, p.c_str());
        gtk_file_chooser_add_filter(fc, ff);
      }
      auto* keep = new std::shared_ptr<DialogWait>(w);
      g_signal_connect_data(
          dlg, "response",
          G_CALLBACK(+[](GtkNativeDialog* d, gint resp, gpointer p) {
            auto& w = *static_cast<std::shared_ptr<DialogWait>*>(p);
            std::vector<std::string> out;
            if (resp == GTK_RESPONSE_ACCEPT) {
              GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
              for (GSList* l = files; l; l = l->next) {
                out.push_back(path_text(static_cast<char*>(l->data)));
                g_free(l->data);
              }
              g_slist_free(files);
            }
            std::lock_guard lk(w->mu);
            w->result = std::move(out);
            w->done = true;
            w->cv.notify_all();
          }),
          keep, [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<DialogWait>*>(p); },
          GConnectFlags(0));
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
    });
  });
  std::unique_lock lk(w->mu);
  w->cv.wait(lk, stop, [&] { return w->done; });
  if (!w->done) {
    // Stopped while the user still looks at it: close the dialog.
    lk.unlock();
    app_->ui.post([w] {
      w->abandoned = true;  // still waiting for its texts: it never opens
      if (!w->dlg) return;
      gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(w->dlg));
      g_object_unref(w->dlg);
      w->dlg = nullptr;
    });
    return {};
  }
  auto out = std::move(w->result);
  lk.unlock();
  app_->ui.post([w] {
    if (w->dlg) g_object_unref(w->dlg);
  });
  return out;
}

std::optional<std::string> Shell::pick_file(const std::string& title,
                                            const std::vector<FileFilter>& f, std::stop_token stop) {
  auto r = run_file_dialog(GTK_FILE_CHOOSER_ACTION_OPEN, title, f, false, "", stop);
  if (r.empty()) return std::nullopt;
  return r.front();
}

std::vector<std::string> Shell::pick_files(const std::string& title, const std::vector<FileFilter>& f,
                                           std::stop_token stop) {
  return run_file_dialog(GTK_FILE_CHOOSER_ACTION_OPEN, title, f, true, "", stop);
}

std::optional<std::string> Shell::pick_folder(const std::string& title, std::stop_token stop) {
  auto r = run_file_dialog(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, {}, false, "", stop);
  if (r.empty()) return std::nullopt;
  return r.front();
}

std::optional<std::string> Shell::pick_folder_in(const std::string& title, const std::string& start,
                                                 std::stop_token stop) {
  auto r = run_file_dialog(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, {}, false, "", stop, start);
  if (r.empty()) return std::nullopt;
  return r.front();
}

std::optional<std::string> Shell::save_file(const std::string& title, const std::string& name,
                                            std::stop_token stop) {
  // Saved where the user keeps documents, else at home; never the folder
  // the program happened to start in.
  const gchar* docs = g_get_user_special_dir(G_USER_DIRECTORY_DOCUMENTS);
  std::string folder = docs && g_file_test(docs, G_FILE_TEST_IS_DIR) ? docs : g_get_home_dir();
  auto r = run_file_dialog(GTK_FILE_CHOOSER_ACTION_SAVE, title, {}, false, name, stop, folder);
  if (r.empty()) return std::nullopt;
  return r.front();
}

}  // namespace sx::shell
