#include "mcp/stdio.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "mcp/net.hpp"
#include "mcp/registry.hpp"
#include "mcp/session.hpp"
#include "util/paths.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace sx {

using Json = nlohmann::json;

namespace mcp_detail {

namespace {
std::vector<std::string> split_path(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t c = s.find(':', start);
    if (c == std::string_view::npos) c = s.size();
    if (c > start) out.emplace_back(s.substr(start, c - start));
    start = c + 1;
  }
  return out;
}
}  // namespace

std::string build_login_path(const LoginPathInputs& in) {
  std::vector<std::string> list = split_path(in.own_path);
  const std::string marker = "__SXPATH__";
  if (auto p = in.shell_output.find(marker); p != std::string::npos) {
    for (auto& e : split_path(trim_unicode(in.shell_output.substr(p + marker.size()))))
      if (std::find(list.begin(), list.end(), e) == list.end()) list.push_back(e);
  }
  for (const char* d : {"/opt/homebrew/bin", "/opt/homebrew/sbin", "/usr/local/bin", "/usr/bin",
                        "/bin", "/usr/sbin", "/sbin"})
    list.emplace_back(d);
  // Without a home folder the per-user entries would be relative to whatever
  // folder a server starts in; they are left out.
  if (!in.home.empty()) {
    for (const char* d : {".local/bin", ".cargo/bin", ".bun/bin", ".volta/bin", ".deno/bin", "bin"})
      list.push_back(in.home + "/" + d);
  }
  std::vector<std::string> uniq;
  for (auto& e : list)
    if (std::find(uniq.begin(), uniq.end(), e) == uniq.end()) uniq.push_back(e);
  std::string out;
  for (auto& e : uniq) out += (out.empty() ? "" : ":") + e;
  return out;
}

std::string resolve_program(const std::string& command, const std::string& path) {
  struct stat st{};
  if (command.find('/') != std::string::npos || command.find('\\') != std::string::npos)
    return ::stat(command.c_str(), &st) == 0 ? command : std::string();
  for (auto& dir : split_path(path)) {
    std::string p = dir + "/" + command;
    // As exec would: a regular file we may run.
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

std::string missing_program_text(const std::string& command) {
  std::string c = to_lower_ascii(command);
  if (c == "npx" || c == "npm" || c == "node")
    return "找不到 Node.js（npx）。请到 https://nodejs.org 安装 LTS 版，装好后重启 Sarvenix";
  if (c == "uv" || c == "uvx")
    return "找不到 uv（uvx）。请在终端里运行：curl -LsSf https://astral.sh/uv/install.sh | sh，装好后重启 "
           "Sarvenix";
  if (starts_with(c, "python"))
    return "找不到 Python。请到 https://www.python.org 安装，装好后重启 Sarvenix";
  if (c == "docker") return "找不到 Docker。请先安装并打开 Docker Desktop";
  return "找不到程序「" + command + "」，请确认已经安装，或者在 command 里写完整路径";
}

std::string launch_line(const std::string& program, const std::vector<std::string>& args) {
  auto secret = [](std::string_view name) {
    std::string n = to_lower_ascii(name);
    for (const char* w : {"key", "token", "password", "secret", "auth"})
      if (n.find(w) != std::string::npos) return true;
    return false;
  };
  std::string out = "[Sarvenix] 启动：" + program + " ";
  bool mask_next = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    // "Name: value", the form in which a header travels as an argument.
    size_t colon = a.find(':');
    bool header_form = colon != std::string::npos && colon > 0 &&
                       std::all_of(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
                         return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
                       });
    if (mask_next) {
      a = "***";
      mask_next = false;
    } else if (header_form && secret(a.substr(0, colon))) {
      a = a.substr(0, colon + 1) + "***";
    } else if (auto eq = a.find('='); eq != std::string::npos && secret(a.substr(0, eq))) {
      a = a.substr(0, eq + 1) + "***";
    } else if (starts_with(a, "-") && secret(a)) {
      mask_next = true;
    }
    out += (i ? " " : "") + a;
  }
  return out;
}

}  // namespace mcp_detail

const std::string& mcp_login_path() {
  static std::once_flag once;
  static std::string path;
  std::call_once(once, [] {
    mcp_detail::LoginPathInputs in;
    if (const char* p = std::getenv("PATH"); p && is_valid_utf8(p)) in.own_path = p;
    std::string shell = "/bin/bash";
    if (const char* s = std::getenv("SHELL"); s && *s && is_valid_utf8(s)) shell = s;
    ProcessSpec how;
    how.program = shell;
    how.args = {"-ilc", "printf '__SXPATH__%s' \"$PATH\""};
    RunOptions opt;
    // A login shell that never finishes would hold every stdio connect.
    opt.timeout = std::chrono::seconds(20);
    auto r = run_process(how, opt);
    if (r.started) in.shell_output = utf8_lossy(r.out);
    in.home = home_dir();
    path = mcp_detail::build_login_path(in);
  });
  return path;
}

void mcp_end_child(Child& child) {
  // A server may save its state when its input ends or when it is asked to
  // end; only one that does neither in time is killed.
  const auto& tm = mcp_timings();
  child.close_stdin();
  if (child.wait_for(tm.end_after_eof)) return;
  child.terminate();
  if (child.wait_for(tm.end_after_term)) return;
  child.kill();
}

std::expected<void, std::string> mcp_stdio_send(McpStdioTransport& t, const Json& msg,
                                                McpClock::time_point deadline, std::stop_token stop) {
  std::string line = msg.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  std::shared_ptr<Child> child;
  {
    std::lock_guard lk(t.child_mu);
    child = t.child;
  }
  auto failed = [](int err) { return std::unexpected("发不出去（程序可能已经退出）：" + errno_text(err)); };
  // Both waits below go in short steps, so that a caller's stop ends them
  // too, not only the deadline (a call's whole time-out, up to an hour).
  auto step_end = [&] { return std::min(deadline, McpClock::now() + std::chrono::milliseconds(50)); };
  std::unique_lock lk(t.stdin_mu, std::defer_lock);
  while (!lk.try_lock_until(step_end())) {
    if (stop.stop_requested()) return failed(ECANCELED);
    if (McpClock::now() >= deadline) return failed(ETIMEDOUT);
  }
  if (!child) return failed(EPIPE);
  const std::size_t lead = t.torn ? 1 : 0;
  if (lead) line.insert(0, "\n");
  int err = 0;
  std::size_t n = 0;
  for (;;) {
    n += child->write_stdin_until(std::string_view(line).substr(n), step_end(), &err);
    if (n >= line.size() || err != ETIMEDOUT) break;
    if (stop.stop_requested()) {
      err = ECANCELED;
      break;
    }
    if (McpClock::now() >= deadline) break;
  }
  if (n >= lead) t.torn = n > lead && n < line.size();
  if (n < line.size()) return failed(err);
  return {};
}

std::expected<std::unique_ptr<McpStdioTransport>, std::string> mcp_open_stdio(
    const std::shared_ptr<McpServer>& server, const std::shared_ptr<McpPending>& pending) {
  const auto& cfg = server->config;
  const std::string& lpath = mcp_login_path();
  std::string program = mcp_detail::resolve_program(cfg.command, lpath);
  if (program.empty()) return std::unexpected(mcp_detail::missing_program_text(cfg.command));
  ProcessSpec how;
  how.program = program;
  how.args = cfg.args;
  how.path_env = lpath;
  for (auto& [k, v] : cfg.env) how.env_set.emplace_back(k, v);
  how.cwd = cfg.cwd;
  // A server started for us ends with us, however we end, and so does what
  // it starts (in a session of its own too): it runs in the servers'
  // process space, apart from the commands', which cannot signal it.
  how.die_with_parent = true;
  how.space = ProcessSpace::Servers;
  auto log = server->log_ring;
  mcp_push_log(log, mcp_detail::launch_line(program, cfg.args));

  std::weak_ptr<McpServer> weak = server;
  // Each line is a message, or noise for the log; of a flood of noise only
  // what the log keeps is decoded.
  auto on_out = [weak, pending, log](std::span<const std::string_view> lines) {
    std::vector<std::string_view> noise;
    for (auto raw : lines) {
      auto first = raw.find_first_not_of(" \t\r\f\v");
      if (first == std::string_view::npos) continue;
      std::optional<Json> msg;
      // Only these can start a JSON text (after blanks, which may be wider
      // than a byte).
      const char c = raw[first];
      if (static_cast<unsigned char>(c) >= 0x80 || std::string_view("{[\"-0123456789tfn").find(c) != std::string_view::npos) {
        std::string line = trim_unicode(utf8_lossy(raw));
        msg = mcp_try_parse_message(line);
      }
      if (!msg) {
        noise.push_back(raw);
        continue;
      }
      if (msg->is_object() && msg->contains("method") && (*msg)["method"] == "notifications/tools/list_changed") {
        if (auto s = weak.lock()) mcp_refresh_tools(s);
        continue;
      }
      if (auto reply = mcp_route_message(*msg, *pending)) mcp_reply_through_slot(weak, *reply);
    }
    mcp_push_log_lines(log, noise, true);
  };
  auto on_err = [log](std::span<const std::string_view> lines) { mcp_push_log_lines(log, lines); };
  // A message past the bound ends the connection as it does on the network
  // transports; the program is ended, and its output read and dropped until
  // then.
  auto on_too_big = [weak, pending, log](const std::string&) {
    const std::string why = mcp_too_big_text();
    mcp_push_log(log, "[Sarvenix] " + why);
    pending->fail_all(why);
    auto s = weak.lock();
    if (!s) return;
    std::shared_ptr<McpConnection> conn;
    {
      std::lock_guard sl(s->slot_mu);
      if (!s->conn || s->conn->pending != pending) return;
      conn = s->conn;
    }
    {
      std::lock_guard lk(s->status_mu);
      if (s->status.state == "starting" || s->status.state == "ready") {
        s->status.state = "error";
        s->status.error = why;
      }
    }
    mcp_spawn([conn] { mcp_close_connection(*conn); });
  };
  Child::LineBound out_bound{kMcpMaxMessage, on_too_big, on_out};
  // Standard error only feeds the log, which keeps the start of a line.
  Child::LineBound err_bound{kMcpLogLineBytes + 4, nullptr, on_err};
  auto on_end = [weak, pending, log] {
    mcp_push_log(log, "[Sarvenix] 程序已退出");
    pending->fail_all("MCP 服务程序退出了，看看服务日志里的报错");
    if (auto s = weak.lock()) {
      // A connection that was already replaced (restart, reconnect) must not
      // mark the new one as failed.
      {
        std::lock_guard sl(s->slot_mu);
        if (!s->conn || s->conn->pending != pending) return;
      }
      std::lock_guard lk(s->status_mu);
      if (s->status.state == "starting" || s->status.state == "ready") {
        s->status.state = "error";
        s->status.error = "程序已退出";
      }
    }
  };
  auto child = Child::spawn(how, nullptr, nullptr, Child::LineEnd::Lf, on_end, out_bound, err_bound);
  if (!child) return std::unexpected("启动失败：" + child.error());
  auto t = std::make_unique<McpStdioTransport>();
  t->child = std::move(*child);
  return t;
}

}  // namespace sx
