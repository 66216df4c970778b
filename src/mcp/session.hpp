#pragma once
// The transport-independent JSON-RPC session of an MCP connection: requests
// with deadlines, routing of what the server sends, closing, the server task
// and the tool listing.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/http.hpp"

namespace sx {

class Child;
struct McpServer;
struct McpLog;

using McpReply = std::expected<nlohmann::json, std::string>;

// Requests waiting for an answer, by id.
struct McpPending {
  std::mutex mu;
  std::map<std::uint64_t, std::promise<McpReply>> waiters;
  // Releases every waiter with the text.
  void fail_all(const std::string& text);
};

struct McpStdioTransport {
  // Whole lines, one at a time; a sender waits for its turn only until its
  // deadline.
  std::timed_mutex stdin_mu;
  // A line was cut short by its deadline: the next one first ends it, so the
  // server sees one broken line instead of losing the next message too.
  bool torn = false;  // under stdin_mu
  std::mutex child_mu;
  std::shared_ptr<Child> child;
};

struct McpHttpTransport {
  McpHttpTransport(std::string u, HttpClient c, std::map<std::string, std::string> h)
      : url(std::move(u)), client(std::move(c)), headers(std::move(h)) {}
  std::string url;
  HttpClient client;
  std::map<std::string, std::string> headers;
  std::mutex sid_mu;
  std::optional<std::string> session_id;
  // The server refused a request for its session id: it no longer knows the
  // session (it was restarted), and only a new handshake gets one.
  std::atomic<bool> session_refused{false};
  // A request found the server gone: refused, or the answer broken off.
  std::atomic<bool> link_lost{false};
};

struct McpSseStream;  // the event-stream reader of an sse connection

struct McpSseTransport {
  McpSseTransport(std::string e, HttpClient c, std::map<std::string, std::string> h,
                  std::shared_ptr<McpSseStream> r)
      : endpoint(std::move(e)), client(std::move(c)), headers(std::move(h)), reader_task(std::move(r)) {}
  std::string endpoint;
  HttpClient client;
  std::map<std::string, std::string> headers;
  std::shared_ptr<McpSseStream> reader_task;
};

enum class McpTransportKind { Stdio, Http, Sse };

struct McpConnection : std::enable_shared_from_this<McpConnection> {
  McpTransportKind kind = McpTransportKind::Stdio;
  std::unique_ptr<McpStdioTransport> stdio;
  std::unique_ptr<McpHttpTransport> http;
  std::unique_ptr<McpSseTransport> sse;
  std::chrono::milliseconds call_timeout{600000};
  std::shared_ptr<McpPending> pending = std::make_shared<McpPending>();
  std::atomic<std::uint64_t> next_id{1};
};

// The time-out of tool calls: 600 s without a configured one, else the
// configured seconds within 10..3600.
std::chrono::milliseconds mcp_call_timeout(const std::optional<std::uint64_t>& seconds);

using McpClock = std::chrono::steady_clock;

// What bounds a request: its deadline, the wait a time-out names (the whole
// bound its caller was given, counted from the caller's start, whatever
// connecting came first), and the stop of a caller who gave up on it.
struct McpWait {
  McpClock::time_point deadline;
  std::chrono::milliseconds told;
  std::stop_token stop = {};
};

// What ends a stopped request.
inline constexpr const char* kMcpStoppedText = "已取消";

// Sends a request and waits for its answer until the time-out (monotonic);
// a late answer is dropped and the server told that the request is cancelled.
McpReply mcp_request(McpConnection& conn, McpServer* server, const std::string& method,
                     const nlohmann::json& params, std::chrono::milliseconds timeout);
// The same within `wait`: a stop ends it at once with kMcpStoppedText, and
// the server is told that the user cancelled it.
McpReply mcp_request(McpConnection& conn, McpServer* server, const std::string& method,
                     const nlohmann::json& params, const McpWait& wait);

// Reads one message (or batch) a server sent; throws as Json::parse does. Of
// an answer's "result"."tools" only the first kMcpMaxTools elements that name
// a tool are built, so a list of a million tools never sits in memory at
// once, and elements that name none take no place; how many named ones were
// left out goes into the result under kMcpToolsLeftOutKey, and how many were
// refused for a name over kMcpToolNameBytes under kMcpToolsLongNamesKey.
nlohmann::json mcp_parse_message(std::string_view text);
// The same without throwing: nothing for a text that is not JSON (a server
// that floods its output with other text costs no exception a line).
std::optional<nlohmann::json> mcp_try_parse_message(std::string_view text);
inline constexpr const char* kMcpToolsLeftOutKey = "sarvenix/toolsLeftOut";
inline constexpr const char* kMcpToolsLongNamesKey = "sarvenix/toolsLongNames";

// Routes one message (or batch) from a server; the reply to send back, if any.
std::optional<nlohmann::json> mcp_route_message(const nlohmann::json& msg, McpPending& pending);

// Stops the connection's process or reader and fails every waiting request.
void mcp_close_connection(McpConnection& conn);

// Puts one message on the wire, giving up at `deadline` (for a request, its
// answer's deadline: the time-out covers the sending too) or at `stop`.
std::expected<void, std::string> mcp_send(McpConnection& conn, const nlohmann::json& msg,
                                          McpServer* server, McpClock::time_point deadline,
                                          std::stop_token stop = {});
// The deadline of a message that belongs to no request (a notice, a reply).
McpClock::time_point mcp_message_deadline();
// "等了 {} 秒还没有结果，已放弃".
std::string mcp_timeout_text(std::chrono::milliseconds waited);

// Brings a server from "starting" to "ready" or "error".
void mcp_run_server(const std::shared_ptr<McpServer>& server);
// A connection that failed under a request while the server still counted
// as "ready": unless the slot has moved on, the server shows the failure.
void mcp_mark_lost(McpServer& server, const McpConnection& conn, const std::string& why);
// Opens the transport, stores the connection, shakes hands, lists tools.
// `attempt` is the server's attempt count this connect belongs to: once a
// later attempt has begun, this one leaves the slot to it.
std::expected<void, std::string> mcp_connect(const std::shared_ptr<McpServer>& server,
                                             std::uint64_t attempt);
// Lists them again after a change notice, in the background. However many
// notices a server sends, one listing is in flight and one waits behind it.
void mcp_refresh_tools(const std::shared_ptr<McpServer>& server);

// Sends a reply that a reader produced over the connection now in the
// server's slot.
void mcp_reply_through_slot(const std::weak_ptr<McpServer>& server, const nlohmann::json& reply);

}  // namespace sx
