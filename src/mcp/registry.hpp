#pragma once
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "mcp/config.hpp"
#include "mcp/log.hpp"

namespace sx {

class Runtime;
struct McpConnection;

struct McpTool {
  std::string name;  // never empty, at most kMcpToolNameBytes
  std::string description;  // at most kMcpToolDescriptionBytes
  nlohmann::json input_schema;  // at most kMcpToolSchemaBytes as compact JSON
};

// What is kept of a server's tools. A description is cut (the page gives
// the model at most 1024 characters of it, which this always holds); a
// longer schema is replaced by an empty one; a longer name leaves the tool
// out; tools past the total bytes or the count are left out. No request to
// a model may carry more than 128 functions (the OpenAI API's bound, which
// compatible servers share), so a 129th tool of one server could never be
// offered.
inline constexpr std::size_t kMcpToolNameBytes = 1024;
inline constexpr std::size_t kMcpToolDescriptionBytes = 4096;
inline constexpr std::size_t kMcpToolSchemaBytes = 64u << 10;
inline constexpr std::size_t kMcpToolsBytes = 2u << 20;
inline constexpr std::size_t kMcpMaxTools = 128;

// A server's state as the page sees it.
struct McpStatus {
  std::string name;
  std::string kind;   // "stdio", "http", "sse"
  std::string state;  // "disabled", "starting", "ready", "error"
  std::string error;  // the latest failure; kept after a later success
  std::vector<McpTool> tools;
  std::size_t tools_left_out = 0;  // listed by the server but not kept
  bool auto_approve = false;
  std::string server_info;
  std::vector<std::string> log;  // filled only in snapshots
};

nlohmann::ordered_json mcp_status_json(const McpStatus& s);

// One configured server; shared by the registry, its tasks and running
// commands.
struct McpServer {
  explicit McpServer(McpServerConfig c);
  std::string name;
  const McpServerConfig config;  // the entry it was created from, never replaced
  std::mutex status_mu;
  McpStatus status;
  std::shared_ptr<McpLog> log_ring = std::make_shared<McpLog>();
  // The connection slot. Held only to take, put or copy the handle (and while
  // a reader sends a reply), never across a request's wait.
  std::mutex slot_mu;
  std::shared_ptr<McpConnection> conn;
  std::atomic<bool> auto_approve{false};
  // Counts connect attempts (raised under slot_mu): an attempt that a later
  // one overtook leaves the slot and the status to it.
  std::atomic<std::uint64_t> attempt{0};
  // The listing after a change notice (mcp_refresh_tools): at most one runs,
  // and the notices that arrive meanwhile leave one more behind it.
  std::mutex refresh_mu;
  bool refreshing = false, refresh_again = false;
  // Raised by each connect as it takes the turn: a listing loop of an
  // earlier turn leaves the flags (and the tools) to the newer one.
  std::uint64_t refresh_turn = 0;

  void set_state(const std::string& state);
  std::string state();
  // The connection now in the slot (a second handle), or null.
  std::shared_ptr<McpConnection> connection();
  // Takes the connection out of the slot and closes it.
  void drop_connection();
};

struct McpRegistry {
  std::mutex mu;
  std::vector<std::shared_ptr<McpServer>> entries;
};

McpRegistry& mcp_registry();
std::shared_ptr<McpServer> mcp_find_server(const std::string& name);

// Time limits of the client, shrunk by tests.
struct McpTimings {
  std::chrono::milliseconds initialize{120000};
  std::chrono::milliseconds list_tools{30000};
  std::chrono::milliseconds sse_endpoint{20000};
  // Longest wait for the head of the SSE stream, and for sending a message
  // that belongs to no request (the initialized notice, a reply).
  std::chrono::milliseconds http_head{60000};
  // The cancellation notice of a request that timed out over the network:
  // its caller is already past the time-out.
  std::chrono::milliseconds cancel_notice{5000};
  std::chrono::milliseconds connect{15000};
  // Ending a server program: how long it gets to exit after its input is
  // closed, then after it is asked to end, before it is killed.
  std::chrono::milliseconds end_after_eof{500};
  std::chrono::milliseconds end_after_term{1500};
};
McpTimings& mcp_timings();

// Where the client's background tasks run: the runtime's pool for tool work
// once bound; a thread of their own before that (tests).
void mcp_bind_runtime(Runtime* rt);
void mcp_spawn(std::function<void()> task);

// Makes the registry match a configuration text; never waits for a
// connection.
std::expected<void, std::string> mcp_apply_config(const std::string& text);
std::vector<McpStatus> mcp_status_snapshot();
nlohmann::ordered_json mcp_status_list_json();
// Validates, stores mcp.json (owner-only) and applies; the status list.
std::expected<nlohmann::ordered_json, std::string> mcp_save_config(const std::string& text);
// Reconnects one server and waits for the attempt; the status list.
std::expected<nlohmann::ordered_json, std::string> mcp_restart(const std::string& name);
// Start-up: applies the saved file once.
void mcp_startup();
// At exit: empties the registry and closes the connections whose slot is
// free at once, all together (a couple of seconds at most, see
// end_after_eof/end_after_term); a busy one is dropped without waiting.
void mcp_close_all();

}  // namespace sx
