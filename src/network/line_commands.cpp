// The page's commands for the download nodes: the picked server, the node
// list of the configuration service, and the latency tests.
#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "network/nodes.hpp"
#include "network/server_tests.hpp"

namespace sx {
namespace {

CmdResult set_accel_nodes_cmd(CallContext& c, Args& a) {
  // Each entry goes through deserialize_accel_node; a bad argument is reported below before the
  // store is touched, so it changes nothing.
  auto nodes = a.custom<std::vector<AccelNode>>("nodes", [](const Json& v) { return deserialize_accel_node(v); });
  if (!a.ok()) return args_failed(a);
  auto r = set_accel_nodes(c.app.state, std::move(nodes));
  if (!r) return std::unexpected(r.error());
  return line_status_json(*r);
}

CmdResult set_preferred_line_cmd(CallContext& c, Args& a) {
  std::string url = a.str("url");
  // A missing ip and an empty one mean the same: a line is picked without a particular server.
  std::string ip = a.opt_str("ip").value_or("");
  if (!a.ok()) return args_failed(a);
  auto r = set_preferred_line(c.app.state, url, ip);
  if (!r) return std::unexpected(r.error());
  return line_status_json(*r);
}

CmdResult ping_servers_cmd(CallContext& c, Args&) {
  Runtime& rt = c.app.rt;
  PingTiming t;
  // Capturing by reference is sound because ping_servers calls the resolver only before it
  // returns, while rt and t are still alive.
  HostResolver resolve = [&rt, &t](const std::string& host) { return resolve_host(rt, host, t.resolve_limit); };
  return server_pings_json(ping_servers(settings_snapshot(c.app.state), resolve, t));
}

CmdResult test_lines_cmd(CallContext& c, Args&) {
  return line_tests_json(test_lines(settings_snapshot(c.app.state)));
}

}  // namespace

// The two setters reply from the settings they just stored, so they run as Immediate; the two
// tests wait on the network and run as Task.
void register_line_commands(CommandTable& t) {
  t.add("set_accel_nodes", RunKind::Immediate, set_accel_nodes_cmd);
  t.add("set_preferred_line", RunKind::Immediate, set_preferred_line_cmd);
  t.add("ping_servers", RunKind::Task, ping_servers_cmd);
  t.add("test_lines", RunKind::Task, test_lines_cmd);
}

}  // namespace sx
