#include "mcp/session.hpp"

#include <algorithm>

#include "mcp/net.hpp"
#include "mcp/registry.hpp"
#include "mcp/stdio.hpp"
#include "util/text.hpp"

namespace sx {

using Json = nlohmann::json;

void McpPending::fail_all(const std::string& text) {
  std::map<std::uint64_t, std::promise<McpReply>> taken;
  {
    std::lock_guard lk(mu);
    taken.swap(waiters);
  }
  for (auto& [id, p] : taken) p.set_value(std::unexpected(text));
}

std::chrono::milliseconds mcp_call_timeout(const std::optional<std::uint64_t>& seconds) {
  if (!seconds) return std::chrono::seconds(600);
  return std::chrono::seconds(std::clamp<std::uint64_t>(*seconds, 10, 3600));
}

std::string mcp_timeout_text(std::chrono::milliseconds waited) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
  return "等了 " + std::to_string(secs) + " 秒还没有结果，已放弃";
}

McpClock::time_point mcp_message_deadline() { return McpClock::now() + mcp_timings().http_head; }

namespace {

McpReply take(std::future<McpReply>& fut) {
  try {
    return fut.get();
  } catch (const std::future_error&) {
    return std::unexpected("连接断开了（MCP 服务可能已经退出，看看服务日志）");
  }
}

}  // namespace

McpReply mcp_request(McpConnection& conn, McpServer* server, const std::string& method,
                     const Json& params, std::chrono::milliseconds timeout) {
  return mcp_request(conn, server, method, params, McpWait{McpClock::now() + timeout, timeout});
}

namespace {

// Tells the server that a request is given up on. A line to a local program
// goes at once or not at all (its reader is stuck); a POST needs its round
// trip, which the caller, already past its bound or stopped, does not wait
// for.
void send_cancel_notice(McpConnection& conn, McpServer* server, std::uint64_t id, const char* reason) {
  Json cancel = {{"jsonrpc", "2.0"},
                 {"method", "notifications/cancelled"},
                 {"params", {{"reason", reason}, {"requestId", id}}}};
  if (conn.kind == McpTransportKind::Stdio) {
    (void)mcp_send(conn, cancel, server, McpClock::now());
    return;
  }
  auto by = McpClock::now() + mcp_timings().cancel_notice;
  auto self = conn.weak_from_this().lock();
  if (!self) {
    (void)mcp_send(conn, cancel, server, by);
    return;
  }
  // Without the server: it may be gone by then, and a notice has no answer
  // that could need it.
  mcp_spawn([self, cancel, by] { (void)mcp_send(*self, cancel, nullptr, by); });
}

}  // namespace

McpReply mcp_request(McpConnection& conn, McpServer* server, const std::string& method,
                     const Json& params, const McpWait& wait) {
  // The time-out covers the sending too: a server that stops reading its
  // input must not hold the caller beyond it.
  const auto deadline = wait.deadline;
  std::uint64_t id = conn.next_id.fetch_add(1);
  std::future<McpReply> fut;
  {
    // In the map before anything is sent, so a fast answer finds its waiter.
    std::lock_guard lk(conn.pending->mu);
    auto& slot = conn.pending->waiters[id];
    slot = std::promise<McpReply>();
    fut = slot.get_future();
  }
  auto forget = [&] {
    std::lock_guard lk(conn.pending->mu);
    conn.pending->waiters.erase(id);
  };
  // A stop releases the waiter at once; an answer that comes later finds
  // none and is dropped.
  bool stopped = false;
  std::stop_callback on_stop(wait.stop, [&, pending = conn.pending] {
    std::lock_guard lk(pending->mu);
    auto w = pending->waiters.find(id);
    if (w == pending->waiters.end()) return;
    stopped = true;
    w->second.set_value(std::unexpected(std::string(kMcpStoppedText)));
    pending->waiters.erase(w);
  });
  auto given_up = [&] {
    std::lock_guard lk(conn.pending->mu);
    return stopped;
  };
  Json msg = {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  if (auto s = mcp_send(conn, msg, server, deadline, wait.stop); !s) {
    // Closed while sending: the waiter has been told why.
    if (fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      auto r = take(fut);
      if (!given_up()) return r;
    } else {
      forget();
      if (McpClock::now() < deadline && !wait.stop.stop_requested()) return std::unexpected(s.error());
    }
  } else if (fut.wait_until(deadline) == std::future_status::ready) {
    auto r = take(fut);
    if (!given_up()) return r;
  } else {
    forget();
  }
  if (given_up() || wait.stop.stop_requested()) {
    send_cancel_notice(conn, server, id, "user cancelled");
    return std::unexpected(std::string(kMcpStoppedText));
  }
  send_cancel_notice(conn, server, id, "timeout");
  return std::unexpected(mcp_timeout_text(wait.told));
}

namespace {

std::optional<std::uint64_t> answer_id(const Json& id) {
  if (id.is_number_unsigned()) return id.get<std::uint64_t>();
  if (id.is_number_integer()) {
    auto v = id.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
    return std::nullopt;
  }
  if (id.is_string()) return parse_u64(id.get<std::string>());
  return std::nullopt;
}

std::optional<Json> route_one(const Json& m, McpPending& pending) {
  if (!m.is_object()) return std::nullopt;
  if (m.contains("method")) {
    if (!m.contains("id")) return std::nullopt;
    const Json& id = m["id"];
    const Json& method = m["method"];
    if (method == "ping") return Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", Json::object()}};
    if (method == "roots/list")
      return Json{{"id", id}, {"jsonrpc", "2.0"}, {"result", {{"roots", Json::array()}}}};
    return Json{{"error", {{"code", -32601}, {"message", "Sarvenix 不支持这个请求"}}},
                {"id", id},
                {"jsonrpc", "2.0"}};
  }
  auto it = m.find("id");
  if (it == m.end()) return std::nullopt;
  auto id = answer_id(*it);
  if (!id) return std::nullopt;
  std::lock_guard lk(pending.mu);
  auto w = pending.waiters.find(*id);
  if (w == pending.waiters.end()) return std::nullopt;
  McpReply r;
  if (auto e = m.find("error"); e != m.end()) {
    if (e->is_object() && e->contains("message") && (*e)["message"].is_string())
      r = std::unexpected((*e)["message"].get<std::string>());
    else
      r = std::unexpected(e->dump());
  } else if (auto res = m.find("result"); res != m.end()) {
    r = *res;
  } else {
    r = Json();
  }
  w->second.set_value(std::move(r));
  pending.waiters.erase(w);
  return std::nullopt;
}

// Builds a message as the plain parser does, but of the elements of
// "result"."tools" (in a message at depth 0, or 1 inside a batch) it builds
// only the first kMcpMaxTools objects that name a tool, and counts the ones
// after them, which it reads past without keeping. An element that names no
// tool (collect_tools would refuse it) takes no place: it is dropped. (The
// parser's own callback form would scan the array again after every element.)
class ToolsThinningSax {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<Json>;
  explicit ToolsThinningSax(Json& out, bool throws = true) : root_(out), dom_(out, throws) {}

  bool null() { return value() ? dom_.null() : true; }
  bool boolean(bool v) { return value() ? dom_.boolean(v) : true; }
  bool number_integer(Json::number_integer_t v) { return value() ? dom_.number_integer(v) : true; }
  bool number_unsigned(Json::number_unsigned_t v) { return value() ? dom_.number_unsigned(v) : true; }
  bool number_float(Json::number_float_t v, const Json::string_t& s) { return value() ? dom_.number_float(v, s) : true; }
  bool string(Json::string_t& v) {
    return value(!v.empty() && v.size() <= kMcpToolNameBytes, v.size() > kMcpToolNameBytes) ? dom_.string(v) : true;
  }
  bool binary(Json::binary_t& v) { return value() ? dom_.binary(v) : true; }
  bool start_object(std::size_t n) {
    if (!open(true)) return true;
    if (depth_ == base_ + 1 && keys_[0] == "result") in_result_ = true;
    ++depth_;
    return dom_.start_object(n);
  }
  bool end_object() {
    if (skip_) {
      if (--skip_ == 0 && element_ == Element::Skipped) element_ended();
      if (!skip_) element_ = Element::None;
      return true;
    }
    --depth_;
    if (element_ == Element::Kept && depth_ == base_ + 3) {
      element_ = Element::None;
      bool r = dom_.end_object();
      if (!name_ok_) {
        --seen_;
        if (tools_) tools_->erase(tools_->end() - 1);
      }
      element_ended();
      return r;
    }
    if (depth_ == base_ + 1 && in_result_) in_result_ = false;
    if (depth_ == base_) message_ended();
    return dom_.end_object();
  }
  bool start_array(std::size_t n) {
    if (!open(false)) return true;
    if (depth_ == 0) base_ = 1;
    bool tools = in_result_ && depth_ == base_ + 2 && keys_[1] == "tools";
    ++depth_;
    bool r = dom_.start_array(n);
    if (tools) {
      in_tools_ = true, seen_ = 0;
      // The array just built: where a refused element is taken back from.
      Json& m = base_ ? root_.back() : root_;
      tools_ = nullptr;
      if (auto res = m.find("result"); res != m.end())
        if (auto t = res->find("tools"); t != res->end() && t->is_array()) tools_ = &*t;
    }
    return r;
  }
  bool end_array() {
    if (skip_) {
      if (!--skip_) element_ = Element::None;
      return true;
    }
    --depth_;
    if (depth_ == base_ + 2) in_tools_ = false, tools_ = nullptr;
    if (depth_ == base_ && base_ == 1) message_ended();
    return dom_.end_array();
  }
  bool key(Json::string_t& k) {
    if (in_element()) name_key_ = k == "name";
    if (skip_) return true;
    if (depth_ == base_ + 1) keys_[0] = k;
    else if (depth_ == base_ + 2) keys_[1] = k;
    return dom_.key(k);
  }
  template <class Exception>
  bool parse_error(std::size_t pos, const std::string& tok, const Exception& ex) {
    return dom_.parse_error(pos, tok, ex);
  }

  // What a message's list lost: tools left out past the bound, and elements
  // refused for a name too long to call by (which the log tells).
  struct Marks {
    std::size_t message;  // its index in a batch, or 0
    std::size_t left_out, long_names;
  };
  std::vector<Marks> marks_;

 private:
  enum class Element { None, Kept, Skipped };

  bool element_starts() const { return !skip_ && in_tools_ && depth_ == base_ + 3; }
  // Directly inside an object element of the tools.
  bool in_element() const {
    return element_ == Element::Kept ? !skip_ && depth_ == base_ + 4 : element_ == Element::Skipped && skip_ == 1;
  }
  // A value at hand is an element's name: the last one counts, as in the
  // object built.
  void name_seen(bool ok, bool too_long) {
    if (in_element() && name_key_) name_ok_ = ok, name_long_ = too_long;
  }
  void element_ended() {
    if (name_ok_ && element_ == Element::Skipped) ++dropped_;
    if (name_long_) ++long_names_;
  }
  // Whether a value is kept.
  bool value(bool ok_name = false, bool long_name = false) {
    name_seen(ok_name, long_name);
    if (skip_ || element_starts()) return false;
    if (depth_ == base_) message_ended();
    return true;
  }
  // A batch counts every element, whatever it is, as the parsed array does.
  void message_ended() {
    if (dropped_ || long_names_) marks_.push_back({message_, dropped_, long_names_});
    dropped_ = long_names_ = 0;
    ++message_;
    keys_[0].clear();
    keys_[1].clear();
  }
  // Whether a container is kept; one that is not is read past whole.
  bool open(bool object) {
    name_seen(false, false);
    if (skip_) return ++skip_, false;
    if (!element_starts()) return true;
    name_ok_ = name_key_ = name_long_ = false;
    if (object && seen_ < kMcpMaxTools) {
      ++seen_;
      element_ = Element::Kept;
      return true;
    }
    element_ = object ? Element::Skipped : Element::None;
    skip_ = 1;
    return false;
  }

  Json& root_;
  Dom dom_;
  Json* tools_ = nullptr;
  std::size_t depth_ = 0, base_ = 0, skip_ = 0, seen_ = 0, dropped_ = 0, long_names_ = 0, message_ = 0;
  std::string keys_[2];  // the last key in a message, and in its result
  bool in_result_ = false, in_tools_ = false;
  Element element_ = Element::None;
  bool name_key_ = false, name_ok_ = false, name_long_ = false;
};

}  // namespace

namespace {

// A failed parse throws when `throws`, else gives nothing.
std::optional<Json> parse_message(std::string_view text, bool throws) {
  Json out;
  ToolsThinningSax sax(out, throws);
  if (!Json::sax_parse(text, &sax)) return std::nullopt;
  for (auto& mark : sax.marks_) {
    Json& m = out.is_array() ? out[mark.message] : out;
    if (mark.left_out) m["result"][kMcpToolsLeftOutKey] = mark.left_out;
    if (mark.long_names) m["result"][kMcpToolsLongNamesKey] = mark.long_names;
  }
  return out;
}

}  // namespace

Json mcp_parse_message(std::string_view text) { return parse_message(text, true).value_or(Json()); }

std::optional<Json> mcp_try_parse_message(std::string_view text) { return parse_message(text, false); }

std::optional<Json> mcp_route_message(const Json& msg, McpPending& pending) {
  if (msg.is_array()) {
    Json replies = Json::array();
    for (auto& m : msg)
      if (auto r = route_one(m, pending)) replies.push_back(std::move(*r));
    if (replies.empty()) return std::nullopt;
    return replies;
  }
  return route_one(msg, pending);
}

void mcp_close_connection(McpConnection& conn) {
  // Waiters first: once the process is gone its reader would release them
  // with the text of a program that quit on its own.
  conn.pending->fail_all("MCP 服务已停止");
  switch (conn.kind) {
    case McpTransportKind::Stdio: {
      std::shared_ptr<Child> child;
      {
        std::lock_guard lk(conn.stdio->child_mu);
        child = std::move(conn.stdio->child);
        conn.stdio->child.reset();
      }
      if (child) mcp_end_child(*child);
      break;
    }
    case McpTransportKind::Http:
      break;
    case McpTransportKind::Sse:
      if (conn.sse->reader_task) mcp_sse_abort(*conn.sse->reader_task);
      break;
  }
}

std::expected<void, std::string> mcp_send(McpConnection& conn, const Json& msg, McpServer* server,
                                          McpClock::time_point deadline, std::stop_token stop) {
  switch (conn.kind) {
    case McpTransportKind::Stdio:
      return mcp_stdio_send(*conn.stdio, msg, deadline, stop);
    case McpTransportKind::Http:
      return mcp_http_send(conn, msg, server, deadline, stop);
    case McpTransportKind::Sse:
      return mcp_sse_send(*conn.sse, msg, deadline, stop);
  }
  return {};
}

void mcp_reply_through_slot(const std::weak_ptr<McpServer>& server, const Json& reply) {
  auto s = server.lock();
  if (!s) return;
  // Sent outside the slot: while a server that stopped reading keeps the
  // reply waiting, a restart or the exit must still get at the connection.
  if (auto conn = s->connection()) (void)mcp_send(*conn, reply, s.get(), mcp_message_deadline());
}

void mcp_mark_lost(McpServer& server, const McpConnection& conn, const std::string& why) {
  {
    std::lock_guard sl(server.slot_mu);
    if (server.conn.get() != &conn) return;
  }
  {
    std::lock_guard lk(server.status_mu);
    if (server.status.state != "ready") return;
    server.status.state = "error";
    server.status.error = why;
  }
  mcp_push_log(server.log_ring, "[Sarvenix] " + why);
}

void mcp_run_server(const std::shared_ptr<McpServer>& server) {
  std::uint64_t mine;
  {
    std::lock_guard sl(server->slot_mu);
    mine = ++server->attempt;
  }
  auto current = [&] { return server->attempt.load() == mine; };
  {
    std::lock_guard lk(server->status_mu);
    if (current()) server->status.state = "starting";
  }
  auto r = mcp_connect(server, mine);
  if (r) {
    std::lock_guard lk(server->status_mu);
    if (!current()) return;
    server->status.state = "ready";
    mcp_push_log(server->log_ring,
                 "[Sarvenix] 已连接，" + std::to_string(server->status.tools.size()) + " 个工具");
    return;
  }
  // Overtaken (a restart): the slot may already hold the next attempt's
  // connection, and its outcome is the one to show.
  std::shared_ptr<McpConnection> own;
  {
    std::lock_guard sl(server->slot_mu);
    if (!current()) return;
    own = std::move(server->conn);
    server->conn.reset();
  }
  mcp_push_log(server->log_ring, "[Sarvenix] " + r.error());
  if (own) mcp_close_connection(*own);
  std::lock_guard lk(server->status_mu);
  if (!current()) return;
  server->status.state = "error";
  server->status.error = r.error();
}

namespace {

// Pages through "tools/list" on one connection. What is kept is bounded:
// the page receives every tool with every status, and the model with every
// turn.
struct ListedTools {
  std::vector<McpTool> tools;
  std::size_t left_out = 0;  // named tools the server listed past the bounds
};

std::expected<ListedTools, std::string> collect_tools(const std::shared_ptr<McpServer>& server,
                                                      McpConnection& conn) {
  ListedTools listed;
  auto& tools = listed.tools;
  std::size_t kept = 0;
  bool over_total = false, long_name = false;
  Json params = Json::object();
  for (int page = 0; page < 20; ++page) {
    auto r = mcp_request(conn, server.get(), "tools/list", params, mcp_timings().list_tools);
    if (!r) return std::unexpected(r.error());
    const Json& ans = *r;
    if (!ans.is_object()) break;
    if (auto t = ans.find("tools"); t != ans.end() && t->is_array()) {
      for (auto& el : *t) {
        if (!el.is_object()) continue;
        auto n = el.find("name");
        if (n == el.end() || !n->is_string() || n->get_ref<const std::string&>().empty()) continue;
        // Cutting a name would call another tool, or none.
        if (n->get_ref<const std::string&>().size() > kMcpToolNameBytes) {
          long_name = true;
          continue;
        }
        if (over_total || tools.size() >= kMcpMaxTools) {
          ++listed.left_out;
          continue;
        }
        McpTool tool;
        tool.name = *n;
        if (auto d = el.find("description"); d != el.end() && d->is_string())
          tool.description = utf8_prefix(*d, kMcpToolDescriptionBytes);
        tool.input_schema = {{"type", "object"}, {"properties", Json::object()}};
        std::size_t schema_bytes = 0;
        if (auto s = el.find("inputSchema"); s != el.end()) {
          schema_bytes = s->dump(-1, ' ', false, Json::error_handler_t::replace).size();
          if (schema_bytes <= kMcpToolSchemaBytes)
            tool.input_schema = *s;
          else
            mcp_push_log(server->log_ring,
                         "[Sarvenix] 工具「" + tool.name + "」的参数说明超过 64 KB，已换成空的");
        }
        std::size_t size = tool.name.size() + tool.description.size() + std::min(schema_bytes, kMcpToolSchemaBytes);
        if (kept + size > kMcpToolsBytes) {
          over_total = true;
          ++listed.left_out;
          continue;
        }
        kept += size;
        tools.push_back(std::move(tool));
      }
    }
    // Tools the reader already left out or refused (mcp_parse_message).
    if (auto d = ans.find(kMcpToolsLeftOutKey); d != ans.end() && d->is_number_unsigned())
      listed.left_out += d->get<std::size_t>();
    if (ans.contains(kMcpToolsLongNamesKey)) long_name = true;
    if (over_total) break;
    auto c = ans.find("nextCursor");
    if (c == ans.end() || !c->is_string()) break;
    params = {{"cursor", *c}};
  }
  if (long_name) mcp_push_log(server->log_ring, "[Sarvenix] 跳过了名字超过 1 KB 的工具");
  if (over_total)
    mcp_push_log(server->log_ring, "[Sarvenix] 工具说明合计超过 2 MB，只收下了前 " +
                                       std::to_string(tools.size()) + " 个工具");
  else if (listed.left_out)
    mcp_push_log(server->log_ring, "[Sarvenix] 服务列出的工具超过 " + std::to_string(kMcpMaxTools) +
                                       " 个，只收下了前 " + std::to_string(tools.size()) + " 个");
  return listed;
}

// The server's self-description, bounded as a log line is: the page is
// sent it with every status.
std::string server_info_of(const Json& init) {
  if (!init.is_object()) return {};
  auto si = init.find("serverInfo");
  if (si == init.end() || !si->is_object()) return {};
  std::string n, v;
  if (auto it = si->find("name"); it != si->end() && it->is_string()) n = utf8_prefix(*it, kMcpLogLineBytes);
  if (auto it = si->find("version"); it != si->end() && it->is_string()) v = utf8_prefix(*it, kMcpLogLineBytes);
  return trim_unicode(utf8_prefix(trim_unicode(n + " " + v), kMcpLogLineBytes));
}

// Lists again for as long as notices came during the last listing, while
// the turn is still its own.
void refresh_loop(const std::weak_ptr<McpServer>& weak, std::uint64_t turn) {
  for (;;) {
    auto s = weak.lock();
    if (!s) return;  // removed: nobody reads its tools any more
    {
      std::lock_guard lk(s->refresh_mu);
      if (s->refresh_turn != turn) return;
    }
    auto conn = s->connection();
    auto listed = conn ? collect_tools(s, *conn) : std::unexpected(std::string());
    std::lock_guard lk(s->refresh_mu);
    if (s->refresh_turn != turn) return;
    if (listed) {  // a failed listing leaves the tools as they were
      std::lock_guard sl(s->status_mu);
      s->status.tools = std::move(listed->tools);
      s->status.tools_left_out = listed->left_out;
    }
    if (!s->refresh_again) {
      s->refreshing = false;
      return;
    }
    s->refresh_again = false;
  }
}

// Ends the listing of a connect, which held the turn: a notice that came
// meanwhile gets one more listing.
void end_connect_listing(const std::shared_ptr<McpServer>& server, std::uint64_t turn) {
  {
    std::lock_guard lk(server->refresh_mu);
    if (server->refresh_turn != turn) return;  // a later connect holds it
    if (!server->refresh_again) {
      server->refreshing = false;
      return;
    }
    server->refresh_again = false;
  }
  std::weak_ptr<McpServer> weak = server;
  mcp_spawn([weak, turn] { refresh_loop(weak, turn); });
}

}  // namespace

void mcp_refresh_tools(const std::shared_ptr<McpServer>& server) {
  std::uint64_t turn;
  {
    std::lock_guard lk(server->refresh_mu);
    if (server->refreshing) {
      server->refresh_again = true;
      return;
    }
    server->refreshing = true;
    turn = server->refresh_turn;
  }
  std::weak_ptr<McpServer> weak = server;
  mcp_spawn([weak, turn] { refresh_loop(weak, turn); });
}

std::expected<void, std::string> mcp_connect(const std::shared_ptr<McpServer>& server, std::uint64_t attempt) {
  auto conn = std::make_shared<McpConnection>();
  conn->call_timeout = mcp_call_timeout(server->config.timeout);
  std::string kind = mcp_kind(server->config.url);
  if (kind == "stdio") {
    auto t = mcp_open_stdio(server, conn->pending);
    if (!t) return std::unexpected(t.error());
    conn->kind = McpTransportKind::Stdio;
    conn->stdio = std::move(*t);
  } else if (kind == "sse") {
    auto t = mcp_open_sse(server, conn->pending);
    if (!t) return std::unexpected(t.error());
    conn->kind = McpTransportKind::Sse;
    conn->sse = std::move(*t);
  } else {
    auto t = mcp_open_http(server);
    if (!t) return std::unexpected(t.error());
    conn->kind = McpTransportKind::Http;
    conn->http = std::move(*t);
  }
  auto current = [&] { return server->attempt.load() == attempt; };
  bool stored = false;
  {
    // Only the current attempt may take the slot: an older one that opened
    // its transport late would replace the newer connection.
    std::lock_guard lk(server->slot_mu);
    if (current()) {
      server->conn = conn;
      stored = true;
    }
  }
  if (!stored) {
    mcp_close_connection(*conn);
    return std::unexpected("MCP 服务已停止");
  }
  auto r = [&]() -> std::expected<void, std::string> {
    Json params = {{"capabilities", {{"roots", {{"listChanged", false}}}}},
                   {"clientInfo", {{"name", "Sarvenix"}, {"version", "3.2.0"}}},
                   {"protocolVersion", "2025-06-18"}};
    auto init = mcp_request(*conn, server.get(), "initialize", params, mcp_timings().initialize);
    if (!init) return std::unexpected("握手失败：" + init.error());
    std::string info = server_info_of(*init);
    {
      std::lock_guard lk(server->status_mu);
      if (current()) server->status.server_info = std::move(info);
    }
    std::uint64_t turn;
    (void)mcp_send(*conn,
                   Json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}, {"params", Json::object()}},
                   server.get(), mcp_message_deadline());
    {
      // The first listing takes the turn of the refreshes (mcp_refresh_tools):
      // a server that announces changes at once waits for it, and so does
      // nothing a listing of an earlier connection still does.
      std::lock_guard lk(server->refresh_mu);
      server->refreshing = true;
      server->refresh_again = false;
      turn = ++server->refresh_turn;
    }
    auto listed = collect_tools(server, *conn);
    end_connect_listing(server, turn);
    if (!listed) return std::unexpected("读取工具列表失败：" + listed.error());
    std::lock_guard lk(server->status_mu);
    if (current()) {
      server->status.tools = std::move(listed->tools);
      server->status.tools_left_out = listed->left_out;
    }
    return {};
  }();
  // Overtaken meanwhile: a connection the slot no longer holds has no one
  // else to close it.
  bool orphaned;
  {
    std::lock_guard lk(server->slot_mu);
    orphaned = !current() && server->conn != conn;
  }
  if (orphaned) mcp_close_connection(*conn);
  return r;
}

}  // namespace sx
