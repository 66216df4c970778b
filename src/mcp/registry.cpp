/*
 * Keeps the process-wide list of configured MCP servers in step with a configuration text and
 * reports their state as JSON. A text is parsed, compared with the current entries, and the
 * difference becomes background work: connects for new servers, closes for removed ones. Entries
 * are shared handles, so a task still holding one can finish after the registry has let go of it.
 * The registry's mutex is taken before a server's status or slot mutex, and connecting or closing
 * happens outside it, since both can wait on a server.
 */
#include "mcp/registry.hpp"

#include <cstdio>
#include <system_error>
#include <thread>

#include "app/mcp_config.hpp"
#include "mcp/session.hpp"
#include "util/atomic_file.hpp"
#include "util/paths.hpp"
#include "util/runtime.hpp"
#include "util/text.hpp"

namespace sx {

using OJson = nlohmann::ordered_json;

OJson mcp_status_json(const McpStatus& s) {
  OJson tools = OJson::array();
  for (auto& t : s.tools) {
    OJson o;
    o["name"] = t.name;
    o["description"] = t.description;
    // Converted through text because the two JSON types differ in their object container; the keys
    // keep the sorted order of the source.
    o["input_schema"] = OJson::parse(t.input_schema.dump());
    tools.push_back(std::move(o));
  }
  OJson o;
  o["name"] = s.name;
  o["kind"] = s.kind;
  o["state"] = s.state;
  o["error"] = s.error;
  o["tools"] = std::move(tools);
  o["tools_left_out"] = s.tools_left_out;
  o["auto_approve"] = s.auto_approve;
  o["server_info"] = s.server_info;
  o["log"] = s.log;
  return o;
}

// `name` is declared before `config`, so it is copied out before `c` is moved from.
McpServer::McpServer(McpServerConfig c) : name(c.name), config(std::move(c)) {
  status.name = name;
  status.kind = mcp_kind(config.url);
  status.state = config.disabled ? "disabled" : "starting";
  status.auto_approve = config.auto_approve;
  auto_approve = config.auto_approve;
}

void McpServer::set_state(const std::string& s) {
  std::lock_guard lk(status_mu);
  status.state = s;
}

std::string McpServer::state() {
  std::lock_guard lk(status_mu);
  return status.state;
}

std::shared_ptr<McpConnection> McpServer::connection() {
  std::lock_guard lk(slot_mu);
  return conn;
}

void McpServer::drop_connection() {
  std::shared_ptr<McpConnection> c;
  {
    // Only the handle is taken under the lock. Closing can wait for a program to exit, and a
    // second caller meanwhile finds the slot empty and does nothing.
    std::lock_guard lk(slot_mu);
    c = std::move(conn);
    conn.reset();
  }
  if (c) mcp_close_connection(*c);
}

McpRegistry& mcp_registry() {
  static McpRegistry reg;
  return reg;
}

std::shared_ptr<McpServer> mcp_find_server(const std::string& name) {
  auto& reg = mcp_registry();
  std::lock_guard lk(reg.mu);
  for (auto& e : reg.entries)
    if (e->name == name) return e;
  return nullptr;
}

McpTimings& mcp_timings() {
  static McpTimings t;
  return t;
}

namespace {
std::atomic<Runtime*> g_runtime{nullptr};
}

void mcp_bind_runtime(Runtime* rt) { g_runtime = rt; }

void mcp_spawn(std::function<void()> task) {
  if (auto* rt = g_runtime.load()) rt->spawn_tool([task = std::move(task)](std::stop_token) { task(); });
  else std::thread(std::move(task)).detach();
}

// A text that fails to parse leaves the registry as it was. With A and B running and a text
// listing A and C, A keeps its connection and tools, B is closed in the background and C is
// started.
std::expected<void, std::string> mcp_apply_config(const std::string& text) {
  auto parsed = mcp_parse_config(text);
  if (!parsed) return std::unexpected(parsed.error());
  std::vector<std::shared_ptr<McpServer>> to_start;
  {
    auto& reg = mcp_registry();
    std::lock_guard lk(reg.mu);
    std::vector<std::shared_ptr<McpServer>> next;
    for (auto& c : *parsed) {
      std::shared_ptr<McpServer> keep;
      for (auto& e : reg.entries) {
        if (mcp_same_server(e->config, c)) {
          keep = e;
          break;
        }
      }
      if (keep) {
        // `config` is const, so a kept server takes the new setting in its atomic, which snapshots
        // read in place of the status field.
        keep->auto_approve = c.auto_approve;
      } else {
        keep = std::make_shared<McpServer>(c);
        if (!c.disabled) to_start.push_back(keep);
      }
      next.push_back(keep);
    }
    for (auto& old : reg.entries) {
      bool kept = false;
      for (auto& n : next) kept = kept || n == old;
      // Handed to a task because the registry's mutex is held here.
      if (!kept) mcp_spawn([old] { old->drop_connection(); });
    }
    reg.entries = std::move(next);
  }
  for (auto& s : to_start) mcp_spawn([s] { mcp_run_server(s); });
  return {};
}

std::vector<McpStatus> mcp_status_snapshot() {
  std::vector<McpStatus> out;
  auto& reg = mcp_registry();
  std::lock_guard lk(reg.mu);
  for (auto& e : reg.entries) {
    McpStatus s;
    {
      std::lock_guard sl(e->status_mu);
      s = e->status;
    }
    s.auto_approve = e->auto_approve;
    s.log = mcp_log_tail(e->log_ring, 80);
    out.push_back(std::move(s));
  }
  return out;
}

OJson mcp_status_list_json() {
  OJson arr = OJson::array();
  for (auto& s : mcp_status_snapshot()) arr.push_back(mcp_status_json(s));
  return arr;
}

std::expected<OJson, std::string> mcp_save_config(const std::string& text) {
  // Checked before the disk is touched, so a rejected text leaves the saved file alone.
  if (auto p = mcp_parse_config(text); !p) return std::unexpected(p.error());
  auto path = data_dir() / "mcp.json";
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  // The file holds tokens and environment values: owner-only.
  WriteOptions wo;
  wo.mode = 0600;
  // A file the editor could not show (not UTF-8, e.g. written in a local
  // code page) was offered as the starter text: keep the user's servers
  // aside rather than saving over them.
  if (auto old = read_file(path); old && !is_valid_utf8(*old)) {
    // Replaces an earlier ".bad" file; if the rename fails, nothing is written.
    std::filesystem::rename(path, path.string() + ".bad", ec);
    if (ec) return std::unexpected("保存失败：" + ec.message());
  }
  if (auto w = write_file_atomic(path, text, wo); !w) return std::unexpected("保存失败：" + w.error());
  if (auto a = mcp_apply_config(text); !a) return std::unexpected(a.error());
  return mcp_status_list_json();
}

std::expected<OJson, std::string> mcp_restart(const std::string& name) {
  auto s = mcp_find_server(name);
  if (!s) return std::unexpected("没有这个 MCP 服务");
  {
    // The attempt under way (if any) is abandoned before its connection goes.
    std::lock_guard sl(s->slot_mu);
    // `mcp_run_server` raises it again: with attempt 3 under way, this makes it 4 and the new run
    // is 5, so the closing connection's failure is not shown as the server's state.
    ++s->attempt;
  }
  s->drop_connection();
  if (s->config.disabled) return std::unexpected("这个服务已停用，先在配置里去掉 \"disabled\": true");
  mcp_push_log(s->log_ring, "[Sarvenix] 重新连接…");
  // Runs on the caller's thread, so the list returned shows the outcome; a failed connect appears
  // there as state "error", not as this function's error.
  mcp_run_server(s);
  return mcp_status_list_json();
}

void mcp_startup() {
  auto r = mcp_apply_config(read_mcp_config());
  if (!r) std::fprintf(stderr, "MCP 配置有误：%s\n", r.error().c_str());
}

void mcp_close_all() {
  std::vector<std::shared_ptr<McpConnection>> closing;
  {
    auto& reg = mcp_registry();
    std::lock_guard lk(reg.mu);
    auto entries = std::move(reg.entries);
    reg.entries.clear();
    for (auto& e : entries) {
      // Only tried, so a slot held elsewhere cannot delay the exit.
      std::unique_lock slot(e->slot_mu, std::try_to_lock);
      if (!slot.owns_lock()) continue;
      auto c = std::move(e->conn);
      e->conn.reset();
      if (c) closing.push_back(std::move(c));
    }
  }
  // Each server gets its moment to end; all at once, so the exit waits for
  // the slowest one only.
  std::vector<std::thread> enders;
  for (auto& c : closing) {
    try {
      enders.emplace_back([c] { mcp_close_connection(*c); });
    } catch (const std::system_error&) {
      // No thread could be created, so this one is closed here before the loop goes on.
      mcp_close_connection(*c);
    }
  }
  // Destroying a thread that is still joinable would terminate the process.
  for (auto& t : enders) t.join();
}

}  // namespace sx
