#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>

namespace sx {

struct App;
struct AppState;
struct Settings;
class HttpClient;

// Cached reachability of HuggingFace, GitHub and the mirror.
struct NetStatus {
  bool hf_ok = true;
  bool gh_ok = true;
  bool mirror_ok = true;
  bool checked = false;
  bool operator==(const NetStatus&) const = default;
};

// The four fields, in field order, as booleans.
nlohmann::ordered_json net_status_json(const NetStatus& n);

// A copy of the record kept in the application state.
NetStatus cached_network_status(AppState& st);
// Replaces the kept record whole.
void store_network_status(AppState& st, const NetStatus& n);

// A fresh client (nothing pooled between calls): user agent "Sarvenix/0.1",
// connect time-out min(timeout, 5 s), whole request timeout + 2 s.
HttpClient make_http_client(std::uint64_t timeout_secs);

// The time budget of one probe, shrunk by tests.
struct ProbeOptions {
  std::uint64_t timeout_secs = 6;
};

// One GET; true for a status from 200 to 399. The body is not read.
bool probe_url(const std::string& url, const ProbeOptions& opt = {});
// The three probes at once (the mirror not asked when its routes are off).
NetStatus probe_network(const Settings& s, const ProbeOptions& opt = {});
// The command: probes when asked to or when nothing was probed yet, stores
// the result, and answers with the kept record.
nlohmann::ordered_json network_status(AppState& st, bool refresh, const ProbeOptions& opt = {});
// The start-up steps: probe, store, and publish the result as "net-status".
NetStatus publish_network_status(App& app, const ProbeOptions& opt = {});

}  // namespace sx
