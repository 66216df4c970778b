// The page's files and its long command calls, served on our own scheme, and
// what the page's main frame may load at all.
#include <algorithm>
#include <charconv>

#include "app/dispatcher.hpp"
#include "shell/message_text.hpp"
#include "shell/shell_internal.hpp"

namespace sx::shell {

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

void finish_error(WebKitURISchemeRequest* req, GIOErrorEnum code, const std::string& why) {
  GError* err = g_error_new_literal(G_IO_ERROR, code, why.c_str());
  webkit_uri_scheme_request_finish_error(req, err);
  g_error_free(err);
}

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
  if (!f) return finish_error(req, G_IO_ERROR_NOT_FOUND, "not found: " + path);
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

// "<i>/<count>", the number of a part of a long text and how many there are.
bool parse_part(std::string_view v, std::size_t* part, std::size_t* parts) {
  auto slash = v.find('/');
  if (slash == std::string_view::npos) return false;
  auto num = [](std::string_view t, std::size_t* out) {
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), *out);
    return !t.empty() && ec == std::errc() && end == t.data() + t.size();
  };
  return num(v.substr(0, slash), part) && num(v.substr(slash + 1), parts) && *part < *parts;
}

}  // namespace

// A command call whose one long text (a chat to save) comes as the body of a
// POST on our scheme: through the message handler it would be escaped into
// JSON and read back on this thread, holding up every other call. The same
// proof as for the handler: only our page's main frame holds the token.
void Shell::serve_invoke(WebKitURISchemeRequest* req) {
  auto refuse = [&](const char* why) { finish_error(req, G_IO_ERROR_PERMISSION_DENIED, why); };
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
  // A long text comes in parts (X-Sarvenix-Part "<i>/<count>"): all but the
  // last at once, in any order, kept here by the page's upload number; the
  // last, sent once they are in, runs the command with them. A body without
  // the header is the whole text.
  const char* upload_h = soup_message_headers_get_one(h, "X-Sarvenix-Upload");
  const char* part_h = soup_message_headers_get_one(h, "X-Sarvenix-Part");
  std::string upload = upload_h ? upload_h : "";
  std::size_t part = 0, parts = 1;
  if (part_h && !parse_part(part_h, &part, &parts)) {
    refuse("command refused: the part is not numbered as i/count");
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
  // The body is read on a task; the command starts back on this thread, as
  // every other command does.
  app_->rt.spawn([this, alive = alive_, app = app_, in = webkit_uri_scheme_request_get_http_body(req),
                  call = std::move(call), done, upload, part, parts](std::stop_token) mutable {
    std::string body = request_body(in);
    app->ui.post([this, alive, app, in, call = std::move(call), done, upload, part, parts, body = std::move(body)]() mutable {
      if (in) g_object_unref(in);
      if (!*alive) return done(reply_err("the window is closing"));
      if (part + 1 < parts) {
        if (uploads_.size() >= 4 && !uploads_.count(upload)) uploads_.erase(uploads_.begin());
        uploads_[upload][part] = std::move(body);
        return done(reply_ok(nullptr));
      }
      if (parts > 1) {
        // Every part before the last, each once: a text missing one (dropped
        // among too many uploads that never ended) must not run the command.
        auto it = uploads_.find(upload);
        bool whole = it != uploads_.end() && it->second.size() == parts - 1 && it->second.rbegin()->first == parts - 2;
        std::string text;
        if (whole) {
          std::size_t size = body.size();
          for (auto& [i, p] : it->second) size += p.size();
          text.reserve(size);
          for (auto& [i, p] : it->second) text += p;
          text += body;
        }
        if (it != uploads_.end()) uploads_.erase(it);
        // Said as the store says it: the long text that comes in parts is a
        // chat to save.
        if (!whole) return done(reply_err("对话没能保存：对话数据不完整"));
        body = std::move(text);
      }
      call.args["text"] = std::move(body);
      std::string cmd = call.name;
      if (!command_dispatcher(*app, command_table(), std::move(call))) done(reply_err("Command " + cmd + " not found"));
    });
  });
}

gboolean Shell::decide_policy(WebKitPolicyDecision* d, WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // The main frame holds only the page itself (the page has no frames;
    // previews have a view of their own).
    auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(d);
    if (!webkit_response_policy_decision_is_main_frame_main_resource(rd)) return FALSE;
    WebKitURIRequest* r = webkit_response_policy_decision_get_request(rd);
    const char* uri = r ? webkit_uri_request_get_uri(r) : nullptr;
    if (uri && (is_page_address(uri) || is_stopped_page_address(uri))) return FALSE;
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(d);
  WebKitNavigationAction* act = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* r = webkit_navigation_action_get_request(act);
  std::string uri = r ? webkit_uri_request_get_uri(r) : "";
  // Any other address of ours (a preview's, one that names no file) would
  // fail and leave the window blank.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (is_page_address(uri) || is_stopped_page_address(uri))) {
    // The page loading again through the notice's button: events from here
    // on wait for it, as for any load, rather than go unseen until it has
    // loaded.
    if (is_page_address(uri)) page_given_up_ = false;
    webkit_policy_decision_use(d);
    return TRUE;
  }
  // Our page never leaves our scheme, and opens no windows of its own.
  webkit_policy_decision_ignore(d);
  return TRUE;
}

}  // namespace sx::shell
