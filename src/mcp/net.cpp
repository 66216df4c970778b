/*
 * Carries MCP messages over HTTP in two ways. With streamable HTTP each message is a POST whose
 * own response brings the answers, which are routed to the pending requests before the send
 * returns. With SSE a background reader holds one event stream open: the connect waits on shared
 * state until the stream names an endpoint, messages are then POSTed there, and answers come back
 * through the reader. Configured headers are checked before they are sent, and the SSE connect
 * accepts redirects and endpoints only within the configured origin.
 */
#include "mcp/net.hpp"

#include <curl/curl.h>

#include <condition_variable>
#include <mutex>

#include "mcp/registry.hpp"
#include "mcp/session.hpp"
#include "util/text.hpp"

namespace sx {

using Json = nlohmann::json;

namespace {

// Sent only together with a session id, so a first request without a session names no version in
// its headers.
constexpr const char* kProtocol = "2025-06-18";

// The characters HTTP allows in a header name: letters, digits and this punctuation. A space or a
// colon would end the name early.
bool token_char(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                                std::string_view::npos;
}

// A configured header that could not travel as one header line (a line
// break in it would add headers of its own).
std::optional<std::string> bad_header(const std::map<std::string, std::string>& headers) {
  for (auto& [k, v] : headers) {
    bool ok = !k.empty() && std::all_of(k.begin(), k.end(), [](char c) { return token_char(c); });
    for (unsigned char c : v) ok = ok && c != '\r' && c != '\n' && c != 0;
    if (!ok) return "请求头「" + k + "」不合法";
  }
  return std::nullopt;
}

// Appends without replacing, so a configured "Accept" travels beside the built-in one. Callers run
// bad_header first, since nothing is checked here.
void add_configured(HttpHeaders& h, const std::map<std::string, std::string>& headers) {
  for (auto& [k, v] : headers) h.emplace_back(k, v);
}

bool is_2xx(long s) { return s >= 200 && s <= 299; }

// What a failed transfer says: a wait that ran out in the words of the other
// transports rather than the HTTP library's.
std::string failure_text(const HttpError& e, std::chrono::milliseconds waited) {
  return mcp_http_failure_text(e, waited);
}

// A request's bound: what is left until its deadline, at least a moment.
std::chrono::milliseconds time_left(McpClock::time_point deadline) {
  // Rounded up, so 0.3 ms left counts as 1 ms; a deadline already passed also gives 1 ms, never
  // zero or a negative bound.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - McpClock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

// Bounds a POST by its deadline. The head wait is ours; the transfer's
// overall limit is libcurl's, which may end it a moment before our clock
// reaches the deadline: a little grace lets the caller see its time-out as
// one, not as a failure to send.
void bound_by(HttpRequest& req, McpClock::time_point deadline) {
  req.head_timeout = time_left(deadline);
  // With 5000 ms left, the head may take 5000 ms and the whole transfer 5200 ms.
  req.total_timeout = req.head_timeout + std::chrono::milliseconds(200);
}

// Frees the handle on each return path of resolve_url.
struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
};

}  // namespace

// The three time-outs share one text, built from `waited`, so the caller passes the bound it had
// set. Only a failure to connect goes on to be described by its curl code.
std::string mcp_http_failure_text(const HttpError& e, std::chrono::milliseconds waited) {
  switch (e.kind) {
    case HttpErrorKind::HeadTimeout:
    case HttpErrorKind::TotalTimeout:
    case HttpErrorKind::IdleTimeout:
      return mcp_timeout_text(waited);
    case HttpErrorKind::Cancelled:
    case HttpErrorKind::Stopped:
      return "连接被中止了";
    case HttpErrorKind::Body:
      return "连接中途断开了";
    case HttpErrorKind::Connect:
      break;
  }
  // The client's texts stay in its own words throughout: no library detail.
  return curl_failure_text(e.code, "");
}

std::expected<HttpClient, std::string> mcp_net_client() {
  HttpClientOptions o;
  o.user_agent = "Sarvenix/3.2.0";
  o.connect_timeout = mcp_timings().connect;
  // Not bounded here because an event stream stays open as long as its connection; POSTs set their
  // own limit through bound_by.
  o.total_timeout = std::chrono::milliseconds(0);
  // Configured headers carry tokens: they must never follow a redirect to
  // another host.
  o.follow_redirects = false;
  return HttpClient::create(o);
}

std::string http_status_text(long code) {
  static const std::map<long, const char*> phrases = {
      {100, "Continue"}, {101, "Switching Protocols"}, {200, "OK"}, {201, "Created"},
      {202, "Accepted"}, {203, "Non-Authoritative Information"}, {204, "No Content"},
      {205, "Reset Content"}, {206, "Partial Content"}, {300, "Multiple Choices"},
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {402, "Payment Required"}, {403, "Forbidden"}, {404, "Not Found"},
      {405, "Method Not Allowed"}, {406, "Not Acceptable"}, {407, "Proxy Authentication Required"},
      {408, "Request Timeout"}, {409, "Conflict"}, {410, "Gone"}, {411, "Length Required"},
      {412, "Precondition Failed"}, {413, "Payload Too Large"}, {414, "URI Too Long"},
      {415, "Unsupported Media Type"}, {416, "Range Not Satisfiable"}, {417, "Expectation Failed"},
      {421, "Misdirected Request"}, {422, "Unprocessable Entity"}, {425, "Too Early"},
      {426, "Upgrade Required"}, {428, "Precondition Required"}, {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"}, {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"}, {501, "Not Implemented"}, {502, "Bad Gateway"},
      {503, "Service Unavailable"}, {504, "Gateway Timeout"}, {505, "HTTP Version Not Supported"},
      {511, "Network Authentication Required"}};
  auto it = phrases.find(code);
  // A code outside the table still gives a usable text: 299 reads "299 <unknown status code>".
  return std::to_string(code) + " " + (it != phrases.end() ? it->second : "<unknown status code>");
}

std::expected<std::string, std::string> resolve_url(const std::string& base, const std::string& ref) {
  CurlUrl u;
  if (auto rc = curl_url_set(u.h, CURLUPART_URL, base.c_str(), 0); rc != CURLUE_OK)
    return std::unexpected(curl_url_strerror(rc));
  // Setting a URL on a handle that already holds one resolves it against the first, so the base
  // must go in before. Base path "/a/b" with "msg?x=1" gives "/a/msg?x=1"; an absolute reference
  // replaces the base.
  if (auto rc = curl_url_set(u.h, CURLUPART_URL, ref.c_str(), 0); rc != CURLUE_OK)
    return std::unexpected(curl_url_strerror(rc));
  char* out = nullptr;
  if (auto rc = curl_url_get(u.h, CURLUPART_URL, &out, 0); rc != CURLUE_OK)
    return std::unexpected(curl_url_strerror(rc));
  // Copied before curl_free, as libcurl allocated the buffer.
  std::string s = out;
  curl_free(out);
  return s;
}

// ---- streamable HTTP ------------------------------------------------------

std::expected<std::unique_ptr<McpHttpTransport>, std::string> mcp_open_http(
    const std::shared_ptr<McpServer>& server) {
  // Sends nothing yet: an unreachable server shows itself at the first mcp_http_send.
  auto client = mcp_net_client();
  if (!client) return std::unexpected(client.error());
  return std::make_unique<McpHttpTransport>(server->config.url, std::move(*client),
                                            server->config.headers);
}

// Sends one message and routes whatever the response holds through conn.pending. Success therefore
// means the exchange worked, not that an answer to this message was among the parts. link_lost and
// session_refused are left on the transport for mcp_call to decide about reconnecting.
std::expected<void, std::string> mcp_http_send(McpConnection& conn, const Json& msg, McpServer* server,
                                               McpClock::time_point deadline, std::stop_token stop) {
  auto& t = *conn.http;
  if (auto bad = bad_header(t.headers)) return std::unexpected("连不上 " + t.url + "：" + *bad);
  HttpRequest req;
  req.method = "POST";
  req.url = t.url;
  req.headers = {{"Accept", "application/json, text/event-stream"}, {"Content-Type", "application/json"}};
  add_configured(req.headers, t.headers);
  bool with_session = false;
  {
    std::lock_guard lk(t.sid_mu);
    // Read under the lock and remembered in with_session, because a later 404 means a forgotten
    // session only if this request named one.
    if (t.session_id) {
      with_session = true;
      req.headers.emplace_back("Mcp-Session-Id", *t.session_id);
      req.headers.emplace_back("MCP-Protocol-Version", kProtocol);
    }
  }
  req.body = msg.dump(-1, ' ', false, Json::error_handler_t::replace);
  // A server may hold the head back until the answer is ready, and a body
  // may never end (an event stream without the answer): both are bounded by
  // the deadline of the request this message belongs to.
  bound_by(req, deadline);

  const Json out_id = msg.is_object() && msg.contains("id") ? msg["id"] : Json();
  // Kept apart from out_id: a notification has a null out_id, which would otherwise match a
  // message whose id is null.
  const bool has_id = msg.is_object() && msg.contains("id");
  HttpResponseHead head;
  bool got_head = false, stream_mode = false, answered = false, too_big = false;
  McpSseParser events;
  std::string body;
  std::vector<Json> collected;
  auto log = server ? server->log_ring : nullptr;
  HttpHandlers h;
  h.cancelled = [&] { return stop.stop_requested(); };
  h.on_head = [&](const HttpResponseHead& hd) {
    head = hd;
    got_head = true;
    // Decides how on_data treats the body. Error responses are collected as plain text whatever
    // their type, so their words can be shown.
    if (is_2xx(hd.status) && hd.status != 202 && hd.status != 204) {
      auto* ct = hd.header("Content-Type");
      stream_mode = ct && to_lower_ascii(*ct).find("text/event-stream") != std::string::npos;
    }
    return true;
  };
  h.on_data = [&](const char* d, std::size_t n) {
    if (!stream_mode) {
      // Tested before appending, so the buffer never grows past the bound, even by one chunk.
      if (body.size() + n > kMcpMaxMessage) {
        too_big = true;
        return false;
      }
      body.append(d, n);
      return true;
    }
    auto parsed = mcp_parse_sse(events, {d, n});
    if (!parsed) {
      too_big = true;
      return false;
    }
    for (auto& [name, data] : *parsed) {
      Json m;
      try {
        m = mcp_parse_message(data);
      } catch (const Json::exception&) {
        // An event that is not JSON is logged and skipped; the stream goes on, since the answer
        // may still follow.
        mcp_push_log(log, "[SSE] " + data);
        continue;
      }
      // A message with a "method" is the server's own request, even when its id happens to equal
      // ours, so it does not count as the answer.
      if (has_id && m.is_object() && !m.contains("method") && m.contains("id") && m["id"] == out_id)
        answered = true;
      collected.push_back(std::move(m));
    }
    // Ends the transfer once the answer is in, as a server may keep the stream open afterwards.
    // Other messages parsed from the same chunk are already in `collected`.
    return !answered;
  };
  auto r = t.client.stream(req, h);
  // Gone: nothing answered, or the answer broke off. A wait that ran out or
  // a stop says nothing of the server.
  auto gone = [&] { return !r && (r.error().kind == HttpErrorKind::Connect || r.error().kind == HttpErrorKind::Body); };
  if (!got_head) {
    if (gone()) t.link_lost = true;
    return std::unexpected("连不上 " + t.url + "：" +
                           (r ? std::string("服务断开了连接") : failure_text(r.error(), req.head_timeout)));
  }
  // Returning false from on_data also ends the transfer with an error; after the answer that is
  // the intended end, not a failure.
  bool read_failed = !r && !(r.error().kind == HttpErrorKind::Stopped && answered);
  if (auto* sid = head.header("Mcp-Session-Id")) {
    bool visible = std::all_of(sid->begin(), sid->end(), [](char c) {
      auto u = static_cast<unsigned char>(c);
      return (u >= 0x20 && u <= 0x7E) || u == '\t';
    });
    // The id is echoed in later request headers, so one with characters outside printable ASCII
    // and tab is ignored and the previous id stays.
    if (visible) {
      std::lock_guard lk(t.sid_mu);
      t.session_id = *sid;
    }
  }
  if (head.status == 202 || head.status == 204) return {};
  if (!is_2xx(head.status)) {
    // A restarted server no longer knows the session: the transport's own
    // rule answers 404, the reference server answers 400 and says why.
    if (with_session &&
        (head.status == 404 || (head.status == 400 && to_lower_ascii(body).find("session") != std::string::npos)))
      t.session_refused = true;
    std::string hint;
    if (head.status == 401 || head.status == 403) hint = "（没有权限：检查 headers 里的令牌）";
    else if (head.status == 404) hint = "（网址不对，或者会话过期了）";
    std::string text = read_failed ? std::string() : utf8_lossy(body);
    return std::unexpected("服务返回 " + http_status_text(head.status) + hint + "：" + first_chars(text, 300));
  }
  // Checked before read_failed, because stopping at the bound also counts as a failed read and
  // would hide the real reason.
  if (too_big) return std::unexpected(mcp_too_big_text());
  if (read_failed && gone()) t.link_lost = true;
  if (stream_mode) {
    // Messages collected before the break are dropped unrouted; the caller gets the error instead.
    if (read_failed) return std::unexpected("连接中断：" + failure_text(r.error(), req.head_timeout));
  } else {
    if (read_failed) return std::unexpected(failure_text(r.error(), req.head_timeout));
    std::string text = utf8_lossy(body);
    // A success with an empty body routes nothing and is no error.
    if (trim_unicode(text).empty()) return {};
    try {
      collected.push_back(mcp_parse_message(text));
    } catch (const Json::exception&) {
      return std::unexpected("服务返回的不是 JSON：" + first_chars(text, 200));
    }
  }
  // Each reply is a POST whose answer may hold another request; a server
  // that keeps doing so must not nest the client without end.
  static thread_local int depth = 0;
  // Counted per thread, because replies nest on the calling thread. Depths 0 to 7 route their
  // messages; a response arriving at depth 8 is dropped.
  if (depth >= 8) return {};
  ++depth;
  // Replies share the deadline of the original request, so a chain of them cannot extend it. A
  // reply that fails to send does not fail this message.
  for (auto& m : collected)
    if (auto reply = mcp_route_message(m, *conn.pending)) (void)mcp_send(conn, *reply, server, deadline);
  --depth;
  return {};
}

// ---- SSE ------------------------------------------------------------------

struct McpSseStream {
  // Guards the fields from `head` to `parser`, which the reader thread writes and the connect
  // waits on through `cv`. `abort` is atomic so that the callbacks can test it without the lock.
  std::mutex mu;
  std::condition_variable cv;
  bool head = false, ended = false;
  long status = 0;
  std::string location;
  std::optional<std::string> error;
  bool too_big = false;  // a message past the bound ended the stream
  std::optional<std::string> endpoint;
  McpSseParser parser;
  std::atomic<bool> abort{false};
  std::weak_ptr<McpServer> server;
  std::shared_ptr<McpPending> pending;
  std::shared_ptr<McpLog> log;
};

// Asks the reader to end; it notices in its next callback, so it may still be running when this
// returns. Takes `mu`, so a caller holding that lock must release it first.
void mcp_sse_abort(McpSseStream& s) {
  s.abort = true;
  std::lock_guard lk(s.mu);
  s.cv.notify_all();
}

namespace {

// Runs without `mu`. Replies go through the server's slot, as this stream can only receive.
void route_events(McpSseStream& st, std::vector<std::pair<std::string, std::string>> events) {
  for (auto& [name, data] : events) {
    // Tested before each event, so a batch stops partway when the connection is being closed.
    if (st.abort) return;
    Json m;
    try {
      m = mcp_parse_message(data);
    } catch (const Json::exception&) {
      mcp_push_log(st.log, "[SSE] " + data);
      continue;
    }
    if (auto reply = mcp_route_message(m, *st.pending)) mcp_reply_through_slot(st.server, *reply);
  }
}

// Reads the event stream for its whole life: first until the endpoint
// arrives (for the connect), then routing every message.
void run_sse_stream(std::shared_ptr<McpSseStream> st, HttpClient client, HttpRequest req) {
  HttpHandlers h;
  h.on_head = [&](const HttpResponseHead& hd) {
    // Status and location are stored before the return value refuses a non-2xx response, so the
    // waiting connect can still tell a redirect from an error.
    std::lock_guard lk(st->mu);
    st->head = true;
    st->status = hd.status;
    if (auto* l = hd.header("Location")) st->location = *l;
    st->cv.notify_all();
    return is_2xx(hd.status) && !st->abort;
  };
  h.on_data = [&](const char* d, std::size_t n) {
    if (st->abort) return false;
    std::vector<std::pair<std::string, std::string>> events;
    bool connected;
    {
      std::lock_guard lk(st->mu);
      // Taken before parsing: the chunk that brings the endpoint is used for that alone, and
      // routing starts with the next chunk.
      connected = st->endpoint.has_value();
      auto parsed = mcp_parse_sse(st->parser, {d, n});
      if (!parsed) {
        st->error = parsed.error();
        st->too_big = true;
        return false;
      }
      events = std::move(*parsed);
      if (!connected) {
        // Until the endpoint is known, other events have nowhere to go.
        for (auto& [name, data] : events)
          if (name == "endpoint") st->endpoint = data;
        if (st->endpoint) st->cv.notify_all();
        return true;
      }
    }
    // Routed after the lock is released, since sending replies can take long and mcp_sse_abort
    // needs the same lock.
    route_events(*st, std::move(events));
    return !st->abort.load();
  };
  h.cancelled = [&] { return st->abort.load(); };
  auto r = client.stream(req, h);
  bool was_connected;
  std::string why = "SSE 连接断开了";
  {
    std::lock_guard lk(st->mu);
    // Set however the transfer ended, so a connect waiting for a head or an endpoint always wakes.
    st->ended = true;
    if (!r && r.error().kind != HttpErrorKind::Stopped && r.error().kind != HttpErrorKind::Cancelled)
      st->error = failure_text(r.error(), req.head_timeout);
    // Stopping at the bound is reported as Stopped, which the test above passes over, so the
    // parser's own text is still in `error`.
    if (st->too_big) why = *st->error;
    was_connected = st->endpoint.has_value();
    st->cv.notify_all();
  }
  // Before the endpoint arrived, the connect reports the failure itself; after an abort, the end
  // was asked for.
  if (!was_connected || st->abort) return;
  mcp_push_log(st->log, "[Sarvenix] " + why);
  // Requests still waiting for an answer from this stream fail now instead of at their deadlines.
  st->pending->fail_all(why);
  // Left "ready", every later call would wait out its whole time-out; as
  // "error" the next call reconnects.
  if (auto s = st->server.lock()) {
    {
      // A reconnect may already have put another connection in the slot; the shared pending table
      // identifies ours. Without this test an old reader would mark the new connection as failed.
      std::lock_guard sl(s->slot_mu);
      if (!s->conn || s->conn->pending != st->pending) return;
    }
    std::lock_guard lk(s->status_mu);
    // Other states are left alone, so an error already recorded keeps its text.
    if (s->status.state == "ready" || s->status.state == "starting") {
      s->status.state = "error";
      s->status.error = why;
    }
  }
}

}  // namespace

std::expected<std::unique_ptr<McpSseTransport>, std::string> mcp_open_sse(
    const std::shared_ptr<McpServer>& server, const std::shared_ptr<McpPending>& pending) {
  const auto& cfg = server->config;
  auto client = mcp_net_client();
  if (!client) return std::unexpected(client.error());
  if (auto bad = bad_header(cfg.headers)) return std::unexpected("连不上 " + cfg.url + "：" + *bad);
  // Both redirects and the endpoint are compared with this origin, not with that of the previous
  // hop.
  auto home = url_origin(cfg.url);
  if (!home) return std::unexpected(home.error());
  auto& tm = mcp_timings();
  std::string url = cfg.url;
  std::shared_ptr<McpSseStream> st;
  // Each hop gets fresh state, because the reader of the hop before may still be finishing with
  // its own. Five redirects are followed; a sixth falls through to the status error below.
  for (int hop = 0;; ++hop) {
    st = std::make_shared<McpSseStream>();
    st->server = server;
    st->pending = pending;
    st->log = server->log_ring;
    HttpRequest req;
    req.url = url;
    req.headers = {{"Accept", "text/event-stream"}};
    add_configured(req.headers, cfg.headers);
    req.head_timeout = tm.http_head;
    // The reader owns copies of the client and request and a share of `st`, so it outlives this
    // function.
    mcp_spawn([st, c = *client, req] { run_sse_stream(st, c, req); });
    std::unique_lock lk(st->mu);
    // Has no time limit of its own: it relies on req.head_timeout ending the transfer, which sets
    // `ended`.
    st->cv.wait(lk, [&] { return st->head || st->ended; });
    if (!st->head) return std::unexpected("连不上 " + cfg.url + "：" + st->error.value_or("服务断开了连接"));
    if (st->status >= 300 && st->status <= 399 && !st->location.empty() && hop < 5) {
      // Followed only within the configured origin: the request carries the
      // configured headers.
      auto next = resolve_url(url, st->location);
      // mcp_sse_abort locks `mu` itself, so keeping the lock here would deadlock.
      lk.unlock();
      mcp_sse_abort(*st);
      if (!next) return std::unexpected(next.error());
      auto o = url_origin(*next);
      if (!o || *o != *home)
        return std::unexpected("服务把连接转到了别的网站（" + *next +
                               "），为了不把 headers 里的令牌发过去，没有跟过去");
      url = *next;
      continue;
    }
    if (!is_2xx(st->status)) {
      long s = st->status;
      lk.unlock();
      mcp_sse_abort(*st);
      return std::unexpected("服务返回 " + http_status_text(s));
    }
    // The wait for the endpoint gets its own allowance, counted from the head rather than from the
    // start of the connect.
    auto deadline = std::chrono::steady_clock::now() + tm.sse_endpoint;
    st->cv.wait_until(lk, deadline, [&] { return st->endpoint || st->ended; });
    // Tested before `ended`: an endpoint that arrived counts even if the stream has closed since.
    if (st->endpoint) break;
    // Copied while the lock is held, as the reader may still change them after the unlock.
    bool ended = st->ended;
    auto err = st->error;
    lk.unlock();
    mcp_sse_abort(*st);
    if (!ended) return std::unexpected("等不到服务的 endpoint 消息（不是 SSE 版 MCP 服务？）");
    return std::unexpected(err ? *err : std::string("服务断开了连接"));
  }
  std::string ep;
  {
    std::lock_guard lk(st->mu);
    ep = *st->endpoint;
  }
  // From here on the reader is running, so a failing return must go through this, or the stream
  // would stay open with no owner.
  auto fail = [&](std::string text) -> std::unexpected<std::string> {
    mcp_sse_abort(*st);
    return std::unexpected(std::move(text));
  };
  // Resolved against the address reached after redirects, so an endpoint "/messages?id=7" lands on
  // the same site as the stream.
  auto endpoint = resolve_url(url, ep);
  if (!endpoint) return fail(endpoint.error());
  // Every POST carries the configured headers: only to the configured site.
  auto eo = url_origin(*endpoint);
  if (!eo) return fail(eo.error());
  if (*eo != *home)
    return fail("服务给的消息地址（" + *endpoint + "）不在 " + cfg.url +
                " 的网站上，为了不把 headers 里的令牌发过去，已拒绝连接");
  // A second client, because the reader keeps its copy of the first busy for as long as the stream
  // lasts.
  auto poster = mcp_net_client();
  if (!poster) return fail(poster.error());
  return std::make_unique<McpSseTransport>(*endpoint, std::move(*poster), cfg.headers, st);
}

// Success means only that the server took the message; its answer arrives later through the reader
// and the pending table.
std::expected<void, std::string> mcp_sse_send(McpSseTransport& t, const Json& msg,
                                              McpClock::time_point deadline, std::stop_token stop) {
  if (auto bad = bad_header(t.headers)) return std::unexpected("连不上：" + *bad);
  HttpRequest req;
  req.method = "POST";
  req.url = t.endpoint;
  req.headers = {{"Content-Type", "application/json"}};
  add_configured(req.headers, t.headers);
  req.body = msg.dump(-1, ' ', false, Json::error_handler_t::replace);
  bound_by(req, deadline);
  long status = 0;
  bool got_head = false;
  HttpHandlers h;
  h.cancelled = [&] { return stop.stop_requested(); };
  h.on_head = [&](const HttpResponseHead& hd) {
    status = hd.status;
    got_head = true;
    return true;
  };
  // Answers come on the event stream; the body is not needed.
  h.on_data = [](const char*, std::size_t) { return true; };
  auto r = t.client.stream(req, h);
  // Only a missing head counts as a failed send. Once a 2xx head is in, a body that breaks off or
  // runs out of time is ignored.
  if (!got_head)
    return std::unexpected("连不上：" + (r ? std::string("服务断开了连接") : failure_text(r.error(), req.head_timeout)));
  if (!is_2xx(status)) return std::unexpected("服务返回 " + http_status_text(status));
  return {};
}

}  // namespace sx
