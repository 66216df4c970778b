#pragma once
// The network transports: streamable HTTP (one POST per message) and the
// older HTTP with an event stream (SSE).
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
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

// Complete events (name, data) cut from the front of a byte buffer; an
// incomplete event stays. Works on bytes, so a character split across
// chunks is decoded only once its event is whole.
std::vector<std::pair<std::string, std::string>> mcp_parse_sse(std::string& buf);

std::expected<HttpClient, std::string> mcp_net_client();

// "404 Not Found"; "<unknown status code>" for a code without a phrase.
std::string http_status_text(long code);

// `ref` resolved against `base`, or the URL parser's error text.
std::expected<std::string, std::string> resolve_url(const std::string& base, const std::string& ref);

std::expected<std::unique_ptr<McpHttpTransport>, std::string> mcp_open_http(
    const std::shared_ptr<McpServer>& server);
std::expected<void, std::string> mcp_http_send(McpConnection& conn, const nlohmann::json& msg,
                                               McpServer* server);

std::expected<std::unique_ptr<McpSseTransport>, std::string> mcp_open_sse(
    const std::shared_ptr<McpServer>& server, const std::shared_ptr<McpPending>& pending);
std::expected<void, std::string> mcp_sse_send(McpSseTransport& t, const nlohmann::json& msg);
void mcp_sse_abort(McpSseStream& s);

}  // namespace sx
