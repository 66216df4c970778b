// The commands of the native tools: the Agent's work-folder tools and the
// chat's file and shell tools. Each runs its work as one blocking job.
#include <atomic>
#include <chrono>
#include <optional>
#include <nlohmann/json.hpp>

#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "tools/chat_files.hpp"
#include "tools/dispatch.hpp"
#include "tools/shell.hpp"
#include "tools/tool_text.hpp"
#include "tools/workspace.hpp"
#include "util/paths.hpp"

namespace sx {

namespace {

using namespace std::chrono_literals;

// A file tool that has not ended after this long is given up (its job ends
// on its own; the page is answered).
constexpr std::chrono::milliseconds kFileJobLimit = 10min;
// A shell command is bounded by its own time-out, counted from the call;
// this adds room for the kill.
constexpr std::chrono::milliseconds kShellGrace = 10s;

enum class Pool { Blocking, Command };

// Runs `fn(halt)` as one job and answers with its text. A caller that gives
// up (its stop, or the limit) halts the job: a job still waiting for a
// thread then never runs, and a running command is killed, so nothing the
// page was told had ended goes on or starts later. A job that has not
// started by `start_by` (a command whose time-out, counted from the call,
// passed while it waited for a free slot) is answered then.
template <class F>
CmdResult text_job(CallContext& c, F fn, std::chrono::milliseconds limit, Pool pool = Pool::Blocking,
                   std::optional<std::chrono::steady_clock::time_point> start_by = std::nullopt) {
  auto halt = std::make_shared<std::stop_source>();
  auto started = std::make_shared<std::atomic<bool>>(false);
  auto body = [halt, started, fn = std::move(fn)]() -> std::expected<std::string, std::string> {
    started->store(true);
    if (halt->stop_requested()) return std::unexpected("已取消");
    return fn(halt->get_token());
  };
  const auto called = std::chrono::steady_clock::now();
  auto job = pool == Pool::Command ? c.app.rt.command(std::move(body)) : c.app.rt.blocking(std::move(body));
  std::optional<std::expected<std::string, std::string>> r;
  if (start_by) {
    r = job.wait(c.stop, std::chrono::ceil<std::chrono::milliseconds>(*start_by - called));
    if (!r && !job.done() && !c.stop.stop_requested() && !started->load()) {
      halt->request_stop();
      return std::unexpected("工具运行超时");
    }
  }
  if (!r) r = job.wait(c.stop, std::chrono::ceil<std::chrono::milliseconds>(called + limit - std::chrono::steady_clock::now()));
  if (!r) {
    halt->request_stop();
    return std::unexpected(job_failure(job, c.stop, "工具运行超时"));
  }
  if (!*r) return std::unexpected(r->error());
  return OJson(**r);
}

CmdResult agent_resolve_cmd(CallContext&, Args& a) {
  auto ws = a.str("ws");
  auto path = a.str("path");
  if (!a.ok()) return args_failed(a);
  return resolved_json(resolve_workspace_path(ws, path));
}

CmdResult agent_tool_cmd(CallContext& c, Args& a) {
  auto ws = a.str("ws");
  auto name = a.str("name");
  auto args = a.custom<Json>("args", [](const Json& v) -> std::expected<Json, std::string> { return v; });
  auto level = a.opt_str("level");
  if (!a.ok()) return args_failed(a);
  ToolLevel lv = parse_tool_level(level);
  std::chrono::milliseconds limit = kFileJobLimit;
  const bool command = name == "run_command";
  const auto since = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> start_by;
  if (command) {
    const auto timeout = std::chrono::seconds(std::clamp<std::uint64_t>(arg_int_or(args, "timeout", 120), 5, 600));
    limit = timeout + kShellGrace;
    start_by = since + timeout;
  }
  return text_job(
      c, [ws, name, args, lv, since](std::stop_token halt) { return dispatch_agent_tool(ws, name, args, lv, halt, since); },
      limit, command ? Pool::Command : Pool::Blocking, start_by);
}

CmdResult agent_pick_folder_cmd(CallContext& c, Args&) {
  // The user may keep the dialog open as long as they like; a stop ends it.
  auto job = c.app.rt.blocking([&app = c.app, stop = c.stop]() -> std::optional<std::string> {
    auto chosen = app.dialogs.pick_folder("选择 Agent 的工作文件夹", stop);
    if (!chosen) return std::nullopt;
    return path_text(std::filesystem::path(*chosen));
  });
  auto r = job.wait(c.stop);
  if (!r) return std::unexpected(job_failure(job, c.stop, "已取消"));
  return *r ? OJson(**r) : OJson(nullptr);
}

CmdResult agent_copy_file_cmd(CallContext& c, Args& a) {
  auto src = a.str("src");
  auto dst = a.str("dst");
  auto level = a.opt_str("level");
  auto ws = a.opt_str("ws");
  if (!a.ok()) return args_failed(a);
  ToolLevel lv = parse_tool_level(level);
  return text_job(c, [src, dst, ws = ws.value_or(""), lv](std::stop_token) { return copy_file_to(src, dst, ws, lv); }, kFileJobLimit);
}

CmdResult tool_read_file_cmd(CallContext& c, Args& a) {
  auto path = a.str("path");
  if (!a.ok()) return args_failed(a);
  return text_job(c, [path](std::stop_token) { return describe_file_for_read(path); }, kFileJobLimit);
}

CmdResult tool_list_dir_cmd(CallContext& c, Args& a) {
  auto path = a.str("path");
  if (!a.ok()) return args_failed(a);
  return text_job(c, [path](std::stop_token) { return list_dir_text(path); }, kFileJobLimit);
}

CmdResult tool_write_file_cmd(CallContext& c, Args& a) {
  auto path = a.str("path");
  auto content = a.str("content");
  if (!a.ok()) return args_failed(a);
  return text_job(c, [path, content](std::stop_token) { return write_text_file(path, content); }, kFileJobLimit);
}

CmdResult tool_run_command_cmd(CallContext& c, Args& a) {
  auto command = a.str("command");
  if (!a.ok()) return args_failed(a);
  const auto since = std::chrono::steady_clock::now();
  return text_job(
      c, [command, since](std::stop_token halt) { return run_shell_command(command, 120, std::nullopt, halt, since); },
      120s + kShellGrace, Pool::Command, since + 120s);
}

}  // namespace

void register_tools_commands(CommandTable& t) {
  t.add("agent_resolve", RunKind::Immediate, agent_resolve_cmd);
  // Either may wait minutes for a command: they wait on a pool of their own.
  // A command the Agent or a chat runs answers its page; with the page gone
  // it is ended rather than left running unwatched.
  t.add("agent_tool", RunKind::CommandWait, agent_tool_cmd, true);
  t.add("agent_pick_folder", RunKind::Task, agent_pick_folder_cmd);
  t.add("agent_copy_file", RunKind::Task, agent_copy_file_cmd);
  t.add("tool_read_file", RunKind::Task, tool_read_file_cmd);
  t.add("tool_list_dir", RunKind::Task, tool_list_dir_cmd);
  t.add("tool_write_file", RunKind::Task, tool_write_file_cmd);
  t.add("tool_run_command", RunKind::CommandWait, tool_run_command_cmd, true);
}

}  // namespace sx
