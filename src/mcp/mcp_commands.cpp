// The MCP client's commands.
#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "mcp/call.hpp"
#include "mcp/registry.hpp"

namespace sx {

namespace {

CmdResult mcp_status_cmd(CallContext&, Args&) { return mcp_status_list_json(); }

CmdResult mcp_save_config_cmd(CallContext&, Args& a) {
  auto text = a.str("text");
  if (!a.ok()) return args_failed(a);
  return mcp_save_config(text);
}

CmdResult mcp_restart_cmd(CallContext&, Args& a) {
  auto name = a.str("name");
  if (!a.ok()) return args_failed(a);
  return mcp_restart(name);
}

CmdResult mcp_call_cmd(CallContext& c, Args& a) {
  auto server = a.str("server");
  auto tool = a.str("tool");
  if (!a.ok()) return args_failed(a);
  Json args = a.any("args");
  // The page's stop (cancel_call with the call's id) ends the call.
  return mcp_call(server, tool, args, c.stop);
}

}  // namespace

void register_mcp_commands(CommandTable& t) {
  t.add("mcp_status", RunKind::Immediate, mcp_status_cmd);
  t.add("mcp_save_config", RunKind::Task, mcp_save_config_cmd);
  t.add("mcp_restart", RunKind::Task, mcp_restart_cmd);
  // A call waits as long as its server takes (up to an hour).
  t.add("mcp_call", RunKind::Tool, mcp_call_cmd, true);
}

}  // namespace sx
