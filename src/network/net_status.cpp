/*
 * Keeps the last known reachability record and sends the requests that renew it. The record lives
 * in the application state, where net_mu guards both the copy out and the replacement, so a reader
 * gets one whole result and never a mix of two. Each probe builds its own client.
 */
#include "network/net_status.hpp"

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "util/http.hpp"

namespace sx {

nlohmann::ordered_json net_status_json(const NetStatus& n) {
  nlohmann::ordered_json j;
  j["hf_ok"] = n.hf_ok;
  j["gh_ok"] = n.gh_ok;
  j["mirror_ok"] = n.mirror_ok;
  j["checked"] = n.checked;
  return j;
}

NetStatus cached_network_status(AppState& st) {
  std::lock_guard lk(st.net_mu);
  return st.net_status;
}

void store_network_status(AppState& st, const NetStatus& n) {
  std::lock_guard lk(st.net_mu);
  st.net_status = n;
}

HttpClient make_http_client(std::uint64_t timeout_secs) {
  HttpClientOptions o;
  o.user_agent = "Sarvenix/0.1";
  // With a budget of 6, connecting may take 5 s and the whole request 8 s; a budget of 3 gives 3 s
  // and 5 s.
  o.connect_timeout = std::chrono::seconds(std::min<std::uint64_t>(timeout_secs, 5));
  o.total_timeout = std::chrono::seconds(timeout_secs + 2);
  auto c = HttpClient::create(o);
  if (!c) {
    std::fprintf(stderr, "http client\n");
    std::abort();
  }
  return *c;
}

bool probe_url(const std::string& url, const ProbeOptions& opt) {
  auto client = make_http_client(opt.timeout_secs);
  HttpRequest req;
  req.url = url;
  HttpHandlers h;
  long status = 0;
  h.on_head = [&](const HttpResponseHead& head) {
    status = head.status;
    return false;  // the head is all a probe needs
  };
  auto r = client.stream(req, h);
  if (r) status = r->status;
  // A redirect counts as reachable, while a request that got no head leaves the status at 0 and
  // fails.
  return status >= 200 && status <= 399;
}

}  // namespace sx
