// The code preview: a model-written page shown in a web view of its own, in
// a web context of its own (its own web and network processes, nothing
// kept), laid over the page where the page draws its preview panel. In a
// frame of the page it ran on the page's own thread, where a script that
// never ends stopped the whole window; here it holds only its own process,
// and closing the preview ends that process.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string_view>

#include "shell/shell_internal.hpp"
#include "util/group_watch.hpp"

namespace sx::shell {

namespace {

std::string preview_prefix() { return std::string(kOrigin) + "/__preview/"; }

void preview_scheme_cb(WebKitURISchemeRequest* req, gpointer self) {
  std::string path = webkit_uri_scheme_request_get_path(req) ? webkit_uri_scheme_request_get_path(req) : "";
  std::string uri = webkit_uri_scheme_request_get_uri(req);
  if (uri.rfind(preview_prefix(), 0) == 0 && path.rfind("/__preview/", 0) == 0) {
    static_cast<Shell*>(self)->serve_preview(req, path.substr(11));
    return;
  }
  finish_error(req, G_IO_ERROR_NOT_FOUND, "not found");
}

// The preview shows its own document and nothing else: no other address,
// no window of its own.
gboolean preview_policy_cb(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
    WebKitNavigationAction* act = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* r = webkit_navigation_action_get_request(act);
    const char* uri = r ? webkit_uri_request_get_uri(r) : nullptr;
    if (uri && std::string_view(uri).starts_with(preview_prefix())) {
      webkit_policy_decision_use(d);
      return TRUE;
    }
  }
  webkit_policy_decision_ignore(d);
  return TRUE;
}

// Dialogs of a previewed page are answered at once (see the page's own view).
gboolean preview_dialog_cb(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
    webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
  return TRUE;
}

// A link opens a connection to its host as soon as it is clicked, before
// the navigation is asked about (and refused), and a page's hints ask for
// connections and name lookups of their own: none of these passes the
// blocking rules, so the preview has them off.
void no_speculative_connections(WebKitSettings* settings) {
  WebKitFeatureList* all = webkit_settings_get_all_features();
  for (gsize i = 0, n = webkit_feature_list_get_length(all); i < n; ++i) {
    WebKitFeature* f = webkit_feature_list_get(all, i);
    const std::string_view id = webkit_feature_get_identifier(f);
    if (id == "LinkPreconnect" || id == "LinkDNSPrefetch" || id == "LinkPreconnectEarlyHints" || id == "LinkPrefetch")
      webkit_settings_set_feature_enabled(settings, f, FALSE);
  }
  webkit_feature_list_unref(all);
}

// Whether `pid` is a web process WebKit started for this program: our child
// by that name. Its start time when it is, else 0.
std::uint64_t our_web_process(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  auto open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return 0;
  if (stat.compare(open + 1, close - open - 1, "WebKitWebProces") != 0) return 0;  // the name, cut to 15
  long ppid = 0;
  unsigned long long start = 0;
  // The state, the parent, fields 5 to 21, the start time.
  if (std::sscanf(stat.c_str() + close + 1,
                  " %*c %ld %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu", &ppid,
                  &start) != 2 ||
      ppid != ::getpid())
    return 0;
  return start;
}

// The numbers that may be our children (WebKit tells no process numbers;
// `our_web_process` keeps only those whose parent we are). All of /proc:
// the kernel's list of each thread's children misses a child whose thread
// has ended, and WebKit launches its processes from threads that come and go.
std::vector<pid_t> our_children() {
  std::vector<pid_t> out;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      char* end = nullptr;
      long pid = std::strtol(e->d_name, &end, 10);
      if (pid > 1 && end && !*end) out.push_back(static_cast<pid_t>(pid));
    }
    closedir(d);
  }
  return out;
}

// A preview's process stays in our process group: when this program is
// killed outright, one busy in a loop never reads that its peer is gone and
// would run on until WebKit's watchdog ends it, seconds later. The watcher
// kills it with the program instead, and only it: a process that ended is
// forgotten here, and the watcher checks its start time too.
void preview_load_cb(WebKitWebView*, WebKitLoadEvent ev, gpointer) {
  if (ev != WEBKIT_LOAD_COMMITTED) return;
  static std::map<pid_t, std::uint64_t> watched;
  std::erase_if(watched, [](const auto& w) { return our_web_process(w.first) != w.second; });
  for (pid_t pid : our_children()) {
    if (watched.contains(pid)) continue;
    if (std::uint64_t start = our_web_process(pid)) {
      watched.emplace(pid, start);
      watch_process(pid, start);
    }
  }
}

int coord(const nlohmann::json& rect, const char* key) {
  auto it = rect.find(key);
  if (it == rect.end() || !it->is_number()) return 0;
  double v = it->get<double>();
  if (!std::isfinite(v)) return 0;
  return static_cast<int>(std::lround(std::clamp(v, 0.0, 20000.0)));
}

}  // namespace

void Shell::serve_preview(WebKitURISchemeRequest* req, const std::string& id) {
  const std::string* doc = nullptr;
  for (const auto& [k, v] : previews_)
    if (k == id) doc = &v;
  if (!doc) return finish_error(req, G_IO_ERROR_NOT_FOUND, "preview gone");
  finish_with(req, text_stream(*doc), doc->size(), "text/html; charset=utf-8",
              {{"Content-Security-Policy", ctx_.preview_csp.c_str()}, {"X-Content-Type-Options", "nosniff"}});
}

void Shell::preview_show(const std::string& html, const nlohmann::json& rect) {
  preview_close();
  if (!overlay_) return;
  std::string id = std::to_string(++preview_seq_);
  previews_.emplace_back(id, html);
  while (previews_.size() > 8) previews_.pop_front();
  if (!preview_ctx_) {
    preview_ctx_ = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(preview_ctx_, kScheme, preview_scheme_cb, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(preview_ctx_), kScheme);
  }
  // The rules that keep it off this computer's and the local network's
  // addresses (a view of its own has a content manager of its own).
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  if (preview_filter_) webkit_user_content_manager_add_filter(ucm, preview_filter_);
  preview_view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", preview_ctx_,
                                               "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  auto* settings = webkit_web_view_get_settings(preview_view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  no_speculative_connections(settings);
  // Under automation (the tests) what the previewed page logs is shown, as the page's is.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, opt_.automation ? TRUE : FALSE);
  g_signal_connect(preview_view_, "decide-policy", G_CALLBACK(preview_policy_cb), nullptr);
  g_signal_connect(preview_view_, "script-dialog", G_CALLBACK(preview_dialog_cb), nullptr);
  g_signal_connect(preview_view_, "load-changed", G_CALLBACK(preview_load_cb), nullptr);
  GtkWidget* w = GTK_WIDGET(preview_view_);
  gtk_widget_set_halign(w, GTK_ALIGN_START);
  gtk_widget_set_valign(w, GTK_ALIGN_START);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), w);
  preview_place(rect);
  webkit_web_view_load_uri(preview_view_, (preview_prefix() + id).c_str());
}

// Where the page's panel (or its full view) is, in the page's pixels; hidden
// while something of the page lies over it (a dialog, the picture viewer).
void Shell::preview_place(const nlohmann::json& rect) {
  if (!preview_view_) return;
  GtkWidget* w = GTK_WIDGET(preview_view_);
  gtk_widget_set_margin_start(w, coord(rect, "x"));
  gtk_widget_set_margin_top(w, coord(rect, "y"));
  gtk_widget_set_size_request(w, std::max(1, coord(rect, "width")), std::max(1, coord(rect, "height")));
  bool hidden = rect.contains("hidden") && rect["hidden"].is_boolean() && rect["hidden"].get<bool>();
  gtk_widget_set_visible(w, !hidden);
}

void Shell::preview_close() {
  if (!preview_view_) return;
  WebKitWebView* v = preview_view_;
  preview_view_ = nullptr;
  // Its process may be busy in a loop that never ends: it is ended, not asked.
  webkit_web_view_terminate_web_process(v);
  gtk_widget_destroy(GTK_WIDGET(v));
}

}  // namespace sx::shell
