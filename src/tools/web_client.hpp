#pragma once
// The HTTP side of the web tools. A page address comes from the model, so
// every connection is checked before it is made: only public addresses are
// reached, on the first request and on every redirect hop, only http and
// https are followed, and a body is kept up to a fixed cap. Several requests
// run together on one thread (the search asks six engines at once).
#include <chrono>
#include <cstddef>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sx {

// The time limits and the body cap; tests shrink them.
struct WebTimings {
  std::chrono::milliseconds connect{10000};
  std::chrono::milliseconds fetch_total{25000};   // one page of the web fetch
  std::chrono::milliseconds search_total{12000};  // one engine of the web search
  std::size_t max_body = 10u << 20;
};
WebTimings& web_timings();

// The settings every web request is made with.
struct WebClient {
  std::string user_agent;
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds total_timeout{0};
  long max_redirects = 10;
  std::size_t max_body = 0;
};
WebClient web_client();

struct WebRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  // Overrides the client's total limit when non-zero.
  std::chrono::milliseconds total_timeout{0};
  // Leave the body unread when the final status is not 2xx.
  bool body_only_if_ok = false;
};

struct WebReply {
  long status = 0;
  // The final Content-Type when it holds only visible ASCII and tabs,
  // lower-cased; empty otherwise.
  std::string content_type;
  std::string body;
  bool body_capped = false;  // the body went past the cap; the rest was not read
};

struct WebFailure {
  std::string text;            // the client's own description
  bool head_received = false;  // the failure came while the body was read
  bool refused = false;        // a local address was refused
  bool cancelled = false;
};

// Runs all requests together and returns their outcomes in order. Waits
// until each has finished, failed or run out of time, or until `stop`.
std::vector<std::expected<WebReply, WebFailure>> web_perform(const WebClient& client,
                                                             const std::vector<WebRequest>& reqs,
                                                             std::stop_token stop = {});

// Whether an address (IPv4 or IPv6 text) is one the web tools must not
// reach: loopback, private, shared, link-local, multicast, unspecified or
// reserved. Text that is no address counts as not local.
bool is_local_address(std::string_view ip);

// Test-only: addresses treated as public, so tests can reach their loopback
// stand-ins, and host names pinned to an address (in place of DNS). Nothing
// on the page, in the settings or in the environment reaches these; only
// code linked into a test calls them.
struct WebTestHooks {
  std::vector<std::string> public_addresses;
  std::vector<std::pair<std::string, std::string>> pins;  // "host:port" → address
};
void set_web_test_hooks(WebTestHooks hooks);

}  // namespace sx
