#pragma once
// Servers for the MCP tests: the scripted one of tests/mcp and the reference
// servers installed under tests/mcp/peers.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "mcp/registry.hpp"
#include "mcp/session.hpp"
#include "support/ports.hpp"
#include "support/test_app.hpp"

namespace sx::test {

inline std::filesystem::path mcp_dir() { return source_dir() / "tests" / "mcp"; }
inline std::filesystem::path peers_dir() { return mcp_dir() / "peers" / "node_modules" / "@modelcontextprotocol"; }

inline McpServerConfig scripted(const std::string& name, const std::string& mode) {
  McpServerConfig c;
  c.name = name;
  c.command = "node";
  c.args = {(mcp_dir() / "scripted_server.mjs").string(), mode};
  return c;
}

inline McpServerConfig everything_stdio(const std::string& name = "everything") {
  McpServerConfig c;
  c.name = name;
  c.command = "node";
  c.args = {(peers_dir() / "server-everything" / "dist" / "index.js").string(), "stdio"};
  return c;
}

// Waits (bounded) until the server reaches the state.
inline bool wait_state(McpServer& s, const std::string& state,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (s.state() == state) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (s.state() == state) return true;
  std::lock_guard lk(s.status_mu);
  ADD_FAILURE() << s.name << " is " << s.status.state << " (" << s.status.error << "), log:\n"
                << [&] {
                     std::string all;
                     for (auto& l : mcp_log_tail(s.log_ring, 20)) all += l + "\n";
                     return all;
                   }();
  return false;
}

inline std::vector<std::string> log_of(McpServer& s) { return mcp_log_tail(s.log_ring, 200); }

inline bool log_has(McpServer& s, const std::string& line) {
  for (auto& l : log_of(s))
    if (l == line) return true;
  return false;
}

// Runs `fn` on a thread of its own, so that a test sees a wait that never
// ends as a failure instead of hanging with it.
template <class F>
auto in_background(F fn) {
  auto p = std::make_shared<std::promise<decltype(fn())>>();
  auto f = p->get_future();
  std::thread([p, fn] { p->set_value(fn()); }).detach();
  return f;
}

template <class T>
bool ends_within(std::future<T>& f, std::chrono::milliseconds limit) {
  return f.wait_for(limit) == std::future_status::ready;
}

// The error of a request, or a note that it succeeded (for comparing).
inline std::string error_of(const McpReply& r) { return r ? std::string("(succeeded)") : r.error(); }

// Replaces the registry for one test and empties it afterwards.
struct RegistryGuard {
  RegistryGuard() { mcp_close_all(); }
  ~RegistryGuard() { mcp_close_all(); }
};

}  // namespace sx::test
