#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sx {

// One server entry of mcp.json.
struct McpServerConfig {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string cwd;  // empty: none
  std::string url;  // empty: a local program over standard streams
  std::map<std::string, std::string> headers;
  std::optional<std::uint64_t> timeout;  // seconds
  bool disabled = false;
  bool auto_approve = false;
};

// The servers of a configuration text, in ascending byte order of their
// names, or the user-facing reason the text is rejected.
std::expected<std::vector<McpServerConfig>, std::string> mcp_parse_config(const std::string& text);

// "stdio" for no URL, "sse" when the URL without trailing slashes ends in
// "/sse", else "http".
std::string mcp_kind(const std::string& url);

// Whether a running server can keep its connection under a new entry: every
// field but the time-out and auto-approval must match.
bool mcp_same_server(const McpServerConfig& a, const McpServerConfig& b);

}  // namespace sx
