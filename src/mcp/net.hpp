#pragma once
// The network transports: streamable HTTP (one POST per message) and the
// older HTTP with an event stream (SSE).
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/http.hpp"

namespace sx {

struct McpServer;
struct McpPending;
struct McpConnection;
struct McpHttpTransport;
struct McpSseTransport;
struct McpSseStream;

// The most the client keeps of one message from a server.
inline constexpr std::size_t kMcpMaxMessage = 64u << 20;
// What a message past that bound ends with.
std::string mcp_too_big_text();

// An event stream read so far: the bytes after the last line end and the
// event being gathered. Each byte is looked at once, however the stream is
// cut into chunks.
struct McpSseParser {
  std::string buf;
  std::size_t scanned = 0;  // of buf, known to hold no line end
  std::string name = "message";
  std::string data;
  bool has_data = false;
  std::size_t max_event = kMcpMaxMessage;
};

// Adds a chunk; the events (name, data) it completed, in order, or the
// error once the event being gathered grows past `max_event`. Works on
// bytes, so a character split across chunks is decoded only once its event
// is whole.
std::expected<std::vector<std::pair<std::string, std::string>>, std::string> mcp_parse_sse(
    McpSseParser& p, std::string_view chunk);

std::expected<HttpClient, std::string> mcp_net_client();

// A failed transfer in the words of the other MCP texts: a wait that ran out
// as the request's time-out after `waited`, anything else by what went wrong
// (the HTTP library's own descriptions are English).
std::string mcp_http_failure_text(const HttpError& e, std::chrono::milliseconds waited);

// "404 Not Found"; "<unknown status code>" for a code without a phrase.
std::string http_status_text(long code);

// `ref` resolved against `base`, or the URL parser's error text.
std::expected<std::string, std::string> resolve_url(const std::string& base, const std::string& ref);

std::expected<std::unique_ptr<McpHttpTransport>, std::string> mcp_open_http(
    const std::shared_ptr<McpServer>& server);
// A POST that the server refuses for its session id (404, or 400 that names
// the session) marks the transport's session refused; one that finds the
// server gone marks its link lost.
std::expected<void, std::string> mcp_http_send(McpConnection& conn, const nlohmann::json& msg,
                                               McpServer* server, std::chrono::steady_clock::time_point deadline,
                                               std::stop_token stop = {});

std::expected<std::unique_ptr<McpSseTransport>, std::string> mcp_open_sse(
    const std::shared_ptr<McpServer>& server, const std::shared_ptr<McpPending>& pending);
std::expected<void, std::string> mcp_sse_send(McpSseTransport& t, const nlohmann::json& msg,
                                              std::chrono::steady_clock::time_point deadline,
                                              std::stop_token stop = {});
void mcp_sse_abort(McpSseStream& s);

}  // namespace sx
