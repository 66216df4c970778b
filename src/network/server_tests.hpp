#pragma once
// Latency of the download nodes: every resolved server of every node with
// the connection pinned to it (ping_servers), and every node by name
// (test_lines).
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/settings.hpp"

namespace sx {

class Runtime;

// One IP address, comparable the way the server list is sorted.
struct IpAddress {
  bool v6 = false;
  std::array<unsigned char, 16> bytes{};  // IPv4 in the first 4
  std::string text() const;               // dotted decimal, or compressed IPv6
  static std::optional<IpAddress> parse(const std::string& text);
  auto operator<=>(const IpAddress&) const = default;
};

// Host name to its addresses, in the resolver's order.
using HostResolver = std::function<std::vector<IpAddress>(const std::string& host)>;

// The system resolver, run as a blocking job and given up after `limit`
// (a stuck resolver then counts as no answer).
std::vector<IpAddress> resolve_host(Runtime& rt, const std::string& host,
                                    std::chrono::milliseconds limit = std::chrono::seconds(8));

// What a node's servers are tested at: IPv4 only when there is any, sorted,
// without repeats.
std::vector<IpAddress> server_addresses(std::vector<IpAddress> found);

struct ServerPing {
  std::string line;       // the node's base address
  std::string line_name;  // its display name
  unsigned index = 0;     // 1, 2, … per node; 0 for a host without address
  std::string ip;         // empty for a host without address
  bool ok = false;
  std::uint64_t ms = 0;
};

struct LineTest {
  std::string url;
  std::string name;
  bool ok = false;
  std::uint64_t ms = 0;
};

struct PingTiming {
  unsigned attempts = 3;
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds ping_total{7000};  // ping_servers, per request
  std::chrono::milliseconds line_total{8000};  // test_lines, per request
  std::chrono::milliseconds resolve_limit{8000};
};

std::vector<ServerPing> ping_servers(const Settings& s, const HostResolver& resolve,
                                     const PingTiming& t = {});
std::vector<LineTest> test_lines(const Settings& s, const PingTiming& t = {});

nlohmann::ordered_json server_pings_json(const std::vector<ServerPing>& rows);
nlohmann::ordered_json line_tests_json(const std::vector<LineTest>& rows);

}  // namespace sx
