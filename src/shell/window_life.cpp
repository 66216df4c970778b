// The main window's life: the web view and the window made and placed on
// the screen, brought to the front for a later start, the page loading and
// reloading, and what goes with the window when it is destroyed. Closing it
// is window_close.cpp's.
#include "shell/shell_internal.hpp"
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "app/startup.hpp"
#include "shell/app_icon.hpp"
#include "shell/render_mode.hpp"
#include "util/paths.hpp"

namespace sx::shell {

namespace {

std::thread::id g_ui_thread;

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
  static_cast<Shell*>(self)->on_automation_started();
  g_signal_connect(session, "create-web-view", G_CALLBACK(automation_view_cb), self);
}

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

// Sizes the window to the monitor that holds it, else the primary one, and
// centres it there.
void place_on_monitor(GtkWidget* window) {
  gtk_widget_realize(window);
  GdkDisplay* disp = gtk_widget_get_display(window);
  GdkMonitor* mon = nullptr;
  if (disp) {
    if (auto* gw = gtk_widget_get_window(window)) mon = gdk_display_get_monitor_at_window(disp, gw);
    if (!mon) mon = gdk_display_get_primary_monitor(disp);
    if (!mon && gdk_display_get_n_monitors(disp) > 0) mon = gdk_display_get_monitor(disp, 0);
  }
  if (!mon) return;
  GdkRectangle r;
  gdk_monitor_get_geometry(mon, &r);
  int f = gdk_monitor_get_scale_factor(mon);
  if (r.width <= 0 || r.height <= 0) return;
  // GDK gives logical pixels; the size rule starts from physical ones.
  auto sz = compute_window_size(double(r.width) * f, double(r.height) * f, f);
  int w = static_cast<int>(sz.width + 0.5), h = static_cast<int>(sz.height + 0.5);
  gtk_window_resize(GTK_WINDOW(window), w, h);
  gtk_window_move(GTK_WINDOW(window), r.x + (r.width - w) / 2, r.y + (r.height - h) / 2);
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
  connect_drops(view_, this);
  connect_web_process_end();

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

  place_on_monitor(window_);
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

void Shell::on_load_started() {
  // A reload (a new interface language) brings a fresh page: events wait for
  // its listeners, and its preview panel is closed.
  page_loaded_ = false;
  preview_close();
  uploads_.clear();
  drop_cards("the page is gone");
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
  // The notice of a page that keeps dying has no listeners for events.
  if (on_stopped_page()) {
    pending_events_.clear();
    return;
  }
  page_given_up_ = false;  // loaded again through the notice's button
  page_loaded_ = true;
  auto pending = std::move(pending_events_);
  pending_events_.clear();
  for (auto& js : pending) eval_js(js);
}

void Shell::on_automation_started() {
  // WebKit ends a driver's session when the page's web process dies; the
  // driver attached afresh is given the window again.
  automation_view_given_ = false;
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

}  // namespace sx::shell
