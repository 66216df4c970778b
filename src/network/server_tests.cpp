/*
 * Measures how fast the download nodes answer, either server by server or once per node by name.
 * ping_servers resolves each node's host, reduces the answers with server_addresses and makes one
 * job per address; test_lines skips that and lets the client find the server. Both then give every
 * row its own thread, and measure does the timing for both. Failures don't stop a run: they show
 * up as rows whose ok is false. The JSON functions keep the row order.
 */
#include "network/server_tests.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "download/lines.hpp"
#include "network/nodes.hpp"
#include "util/http.hpp"
#include "util/runtime.hpp"

namespace sx {

std::string IpAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (v6) ::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
  else ::inet_ntop(AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

// IPv4 is tried first, and v6 is set only for the second attempt; text that fits neither form
// gives no address.
std::optional<IpAddress> IpAddress::parse(const std::string& text) {
  IpAddress a;
  if (::inet_pton(AF_INET, text.c_str(), a.bytes.data()) == 1) return a;
  a.v6 = true;
  if (::inet_pton(AF_INET6, text.c_str(), a.bytes.data()) == 1) return a;
  return std::nullopt;
}

std::vector<IpAddress> resolve_host(Runtime& rt, const std::string& host,
                                    std::chrono::milliseconds limit) {
  // The job holds its own copy of host because it may still be running after the wait below has
  // given up and the caller's string is gone.
  auto job = rt.blocking([host] {
    std::vector<IpAddress> out;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once for each type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host.c_str(), "443", &hints, &res) != 0) return out;
    for (addrinfo* p = res; p; p = p->ai_next) {
      IpAddress a;
      if (p->ai_family == AF_INET) {
        auto* sa = reinterpret_cast<sockaddr_in*>(p->ai_addr);
        std::memcpy(a.bytes.data(), &sa->sin_addr, 4);
      } else if (p->ai_family == AF_INET6) {
        auto* sa = reinterpret_cast<sockaddr_in6*>(p->ai_addr);
        a.v6 = true;
        std::memcpy(a.bytes.data(), &sa->sin6_addr, 16);
      } else {
        continue;
      }
      out.push_back(a);
    }
    ::freeaddrinfo(res);
    return out;
  });
  // A time-out or a stop request ends in the same empty list as a failed lookup.
  return job.wait(rt.stop_token(), limit).value_or(std::vector<IpAddress>{});
}

std::vector<IpAddress> server_addresses(std::vector<IpAddress> found) {
  bool any_v4 = std::ranges::any_of(found, [](const IpAddress& a) { return !a.v6; });
  if (any_v4) std::erase_if(found, [](const IpAddress& a) { return a.v6; });
  // unique removes only neighbouring repeats, so sorting must come first. IPv4 servers ending in
  // 10, 9 and 10 plus one IPv6 server come out as 9 and 10, which also keeps the row numbers
  // steady when the resolver shuffles its answers.
  std::ranges::sort(found);
  auto dup = std::ranges::unique(found);
  found.erase(dup.begin(), dup.end());
  return found;
}

namespace {

struct Measure {
  bool ok = false;
  std::uint64_t ms = 0;
};

// Up to `attempts` GETs of "{base}/ping" over one client; a first failure
// ends the test, a later one is ignored.
Measure measure(const HttpClient& client, const std::string& base, const PingTiming& t) {
  Measure m;
  HttpRequest req;
  req.url = base + "/ping";
  for (unsigned i = 0; i < t.attempts; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    long status = 0;
    HttpHandlers h;
    h.on_head = [&](const HttpResponseHead& hd) {
      status = hd.status;
      return true;
    };
    // The body is read and thrown away, so the measured time runs to the end of the response and
    // not just to its head.
    h.on_data = [](const char*, std::size_t) { return true; };
    (void)client.stream(req, h);
    bool success = status >= 200 && status <= 299;
    if (!success) {
      // An unreachable server thus costs one time-out instead of one per attempt.
      if (!m.ok) return m;
      continue;
    }
    auto el = std::chrono::steady_clock::now() - t0;
    auto ms = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(el).count());
    // The fastest attempt counts: 80, 30 and 45 ms give 30. A time under one millisecond is cut to
    // 0, so ok, not ms, tells whether the test succeeded.
    if (!m.ok || static_cast<std::uint64_t>(ms) < m.ms) m.ms = static_cast<std::uint64_t>(ms);
    m.ok = true;
  }
  return m;
}

struct PingJob {
  AccelNode node;
  std::string host;
  unsigned index = 0;
  std::optional<IpAddress> address;
};

ServerPing ping_server(const PingJob& job, const PingTiming& t) {
  // The row is filled in before anything can fail, so each early return still names its node and
  // server.
  ServerPing row{job.node.url, job.node.name, job.index, job.address ? job.address->text() : "", false, 0};
  if (!job.address) return row;
  auto port = url_effective_port(job.node.url);
  if (!port) return row;
  HttpClientOptions o;
  o.user_agent = "Sarvenix/0.1";
  o.connect_timeout = t.connect;
  o.total_timeout = t.ping_total;
  // The address's own port, so the row measures the very server it names.
  o.pins.push_back(HttpPin{job.host, row.ip, *port});
  auto client = HttpClient::create(o);
  if (!client) return row;
  auto m = measure(*client, job.node.url, t);
  row.ok = m.ok;
  row.ms = m.ok ? m.ms : 0;
  return row;
}

// No address is pinned here, so the result is for whichever server the client reaches by name.
LineTest test_line(const AccelNode& node, const PingTiming& t) {
  LineTest row{node.url, node.name, false, 0};
  HttpClientOptions o;
  o.user_agent = "Sarvenix/0.1";
  o.connect_timeout = t.connect;
  o.total_timeout = t.line_total;
  auto client = HttpClient::create(o);
  if (!client) return row;
  auto m = measure(*client, node.url, t);
  row.ok = m.ok;
  row.ms = m.ok ? m.ms : 0;
  return row;
}

}  // namespace

std::vector<ServerPing> ping_servers(const Settings& s, const HostResolver& resolve,
                                     const PingTiming& t) {
  std::vector<PingJob> jobs;
  for (auto& node : download_node_list(s)) {
    auto host = url_host(node.url);
    // A node whose url has no host gets no row at all, unlike a host that doesn't resolve, which
    // gets one with index 0.
    if (!host) continue;
    auto addrs = server_addresses(resolve(*host));
    if (addrs.empty()) {
      jobs.push_back(PingJob{node, *host, 0, std::nullopt});
      continue;
    }
    // Numbering restarts at 1 for each node: one node with two servers and another with none give
    // the indexes 1, 2 and 0.
    for (std::size_t i = 0; i < addrs.size(); ++i)
      jobs.push_back(PingJob{node, *host, static_cast<unsigned>(i + 1), addrs[i]});
  }
  std::vector<ServerPing> rows(jobs.size());
  {
    // Each thread writes only its own slot of a vector that is already full size, so no lock is
    // needed. The closing brace joins them all, which must happen before rows is returned.
    std::vector<std::jthread> th;
    th.reserve(jobs.size());
    for (std::size_t i = 0; i < jobs.size(); ++i)
      th.emplace_back([&, i] { rows[i] = ping_server(jobs[i], t); });
  }
  return rows;
}

std::vector<LineTest> test_lines(const Settings& s, const PingTiming& t) {
  // The picked node comes first here, while ping_servers keeps the plain list order.
  auto nodes = ordered_download_lines(s);
  std::vector<LineTest> rows(nodes.size());
  {
    std::vector<std::jthread> th;
    th.reserve(nodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i)
      th.emplace_back([&, i] { rows[i] = test_line(nodes[i], t); });
  }
  return rows;
}

nlohmann::ordered_json server_pings_json(const std::vector<ServerPing>& rows) {
  auto a = nlohmann::ordered_json::array();
  for (auto& r : rows)
    a.push_back({{"line", r.line}, {"line_name", r.line_name}, {"index", r.index}, {"ip", r.ip},
                 {"ok", r.ok}, {"ms", r.ms}});
  return a;
}

nlohmann::ordered_json line_tests_json(const std::vector<LineTest>& rows) {
  auto a = nlohmann::ordered_json::array();
  for (auto& r : rows) a.push_back({{"url", r.url}, {"name", r.name}, {"ok", r.ok}, {"ms", r.ms}});
  return a;
}

}  // namespace sx
