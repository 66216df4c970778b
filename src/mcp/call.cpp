#include "mcp/call.hpp"

#include <algorithm>
#include <future>
#include <thread>

#include "mcp/registry.hpp"
#include "mcp/session.hpp"
#include "util/text.hpp"

namespace sx {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

namespace {

std::string text_at(const Json& o, const char* key) {
  if (!o.is_object()) return {};
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The picture types a page can show; anything else would put a peer's text
// into an image address.
std::optional<std::string> picture_type(const std::string& mime) {
  std::string m = to_lower_ascii(mime);
  for (const char* ok : {"image/png", "image/jpeg", "image/gif", "image/webp"})
    if (m == ok) return m;
  return std::nullopt;
}

}  // namespace

OJson mcp_render_result(const Json& ans) {
  bool is_error = false;
  std::vector<std::string> parts, images;
  const Json* content = nullptr;
  if (ans.is_object()) {
    if (auto e = ans.find("isError"); e != ans.end() && e->is_boolean()) is_error = e->get<bool>();
    if (auto c = ans.find("content"); c != ans.end() && c->is_array()) content = &*c;
  }
  if (content) {
    for (auto& item : *content) {
      if (!item.is_object() || !item.contains("type") || !item["type"].is_string()) continue;
      std::string type = item["type"];
      if (type == "text") {
        parts.push_back(text_at(item, "text"));
      } else if (type == "image") {
        std::string mime = "image/png";
        if (auto m = item.find("mimeType"); m != item.end() && m->is_string()) mime = *m;
        auto d = item.find("data");
        auto pt = picture_type(mime);
        if (d != item.end() && d->is_string() && images.size() < 4 && pt)
          images.push_back("data:" + *pt + ";base64," + d->get<std::string>());
      } else if (type == "audio") {
        parts.emplace_back("[音频内容，Sarvenix 暂不能播放]");
      } else if (type == "resource") {
        const Json r = item.contains("resource") ? item["resource"] : Json();
        if (r.is_object() && r.contains("text") && r["text"].is_string()) parts.push_back(r["text"]);
        else parts.push_back("[资源] " + text_at(r, "uri"));
      } else if (type == "resource_link") {
        parts.push_back("[链接] " + text_at(item, "name") + " " + text_at(item, "uri"));
      }
    }
  }
  if (parts.empty() && ans.is_object() && ans.contains("structuredContent"))
    parts.push_back(ans["structuredContent"].dump(-1, ' ', false, Json::error_handler_t::replace));
  std::string text;
  for (size_t i = 0; i < parts.size(); ++i) text += (i ? "\n" : "") + parts[i];
  if (text.empty() && images.empty())
    text = is_error ? "工具执行失败（没有返回说明）" : "完成（工具没有返回内容）";
  OJson out;
  out["text"] = text;
  out["images"] = images;
  out["is_error"] = is_error;
  return out;
}

namespace {

// A connect of the server on a task of its own: a call waits for it only as
// long as its own bound allows, and the connect keeps its own bound.
std::shared_future<void> connect_in_background(const std::shared_ptr<McpServer>& s) {
  auto done = std::make_shared<std::promise<void>>();
  std::shared_future<void> f = done->get_future().share();
  mcp_spawn([s, done] {
    mcp_run_server(s);
    done->set_value();
  });
  return f;
}

bool finished(const std::shared_future<void>& f) {
  return f.valid() && f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
}

}  // namespace

std::expected<OJson, std::string> mcp_call(const std::string& name, const std::string& tool,
                                           const Json& args, std::stop_token stop) {
  auto s = mcp_find_server(name);
  if (!s) return std::unexpected("没有 MCP 服务「" + name + "」");
  auto not_connected = [&](const std::string& why) {
    return std::unexpected("MCP 服务「" + name + "」没有连上：" + why);
  };
  if (s->config.disabled) return not_connected("这个服务已停用，先在配置里去掉 \"disabled\": true");
  // The server's time-out bounds the whole call, connecting included.
  const auto bound = mcp_call_timeout(s->config.timeout);
  const McpWait wait{McpClock::now() + bound, bound, stop};
  std::shared_future<void> connecting;
  // A usable connection other than `stale`. A server found failed (or its
  // connection `stale`) is connected again once, in the background; one
  // being connected by someone else is waited for, and its failure told,
  // not tried a second time.
  auto usable = [&](const std::shared_ptr<McpConnection>& stale,
                    bool may_connect) -> std::expected<std::shared_ptr<McpConnection>, std::string> {
    for (;;) {
      // Removed from the configuration (or the program is ending): nothing
      // will connect it again.
      if (mcp_find_server(name) != s) return std::unexpected(std::string("MCP 服务已停止"));
      if (stop.stop_requested()) return std::unexpected(std::string(kMcpStoppedText));
      std::string state = s->state();
      auto conn = s->connection();
      if (state == "ready" && conn && conn != stale) return conn;
      const bool busy = connecting.valid() && !finished(connecting);
      if (may_connect && !busy && (state == "error" || (stale && conn == stale))) {
        may_connect = false;
        connecting = connect_in_background(s);
        continue;
      }
      may_connect = false;
      if (state == "error" && !busy) {
        std::lock_guard lk(s->status_mu);
        return not_connected(s->status.error.empty() ? std::string("程序已退出") : s->status.error);
      }
      if (McpClock::now() >= wait.deadline) {
        auto secs = std::chrono::duration_cast<std::chrono::seconds>(bound).count();
        return not_connected("正在连接，等了 " + std::to_string(secs) + " 秒还没连好");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  };
  auto conn = usable(nullptr, true);
  if (!conn) return std::unexpected(conn.error());
  Json params = {{"arguments", args.is_object() ? args : Json::object()}, {"name", tool}};
  auto run = [&](McpConnection& c) {
    auto r = mcp_request(c, s.get(), "tools/call", params, wait);
    // A network server found gone shows so, as a program that quit or a
    // stream that ended does; the next call connects again.
    if (!r && c.kind == McpTransportKind::Http && c.http->link_lost && !c.http->session_refused)
      mcp_mark_lost(*s, c, r.error());
    return r;
  };
  auto r = run(**conn);
  if (!r && !stop.stop_requested() && (*conn)->kind == McpTransportKind::Http && (*conn)->http->session_refused) {
    // Restarted: the server refused the request unread, so it goes again
    // over a new session, once.
    mcp_push_log(s->log_ring, "[Sarvenix] 重新连接…");
    auto again = usable(*conn, true);
    if (!again) return std::unexpected(again.error());
    r = run(**again);
  }
  if (!r) return std::unexpected(r.error());
  return mcp_render_result(*r);
}

}  // namespace sx
