// The network status command.
#include "app/app.hpp"
#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "network/net_status.hpp"

namespace sx {

namespace {

CmdResult network_status_cmd(CallContext& c, Args& a) {
  bool refresh = a.boolean("refresh");
  if (!a.ok()) return args_failed(a);
  return network_status(c.app.state, refresh);
}

}  // namespace

nlohmann::ordered_json network_status(AppState& st, bool refresh, const ProbeOptions& opt) {
  // A record that was never checked holds only its optimistic defaults, so the first call probes
  // even without refresh.
  if (refresh || !cached_network_status(st).checked) {
    // No lock is held while the probes run; the later store wins.
    NetStatus n = probe_network(settings_snapshot(st), opt);
    store_network_status(st, n);
  }
  // Reading the record again, instead of answering with n, lets the reply show a newer result
  // another caller stored meanwhile.
  return net_status_json(cached_network_status(st));
}

NetStatus publish_network_status(App& app, const ProbeOptions& opt) {
  NetStatus n = probe_network(settings_snapshot(app.state), opt);
  // Storing comes before the event, so a listener that asks for the status in response doesn't
  // read the older record.
  store_network_status(app.state, n);
  app.events.emit("net-status", net_status_json(n));
  return n;
}

void register_network_commands(CommandTable& t) {
  t.add("network_status", RunKind::Task, network_status_cmd);
}

}  // namespace sx
