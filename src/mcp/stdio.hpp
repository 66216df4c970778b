#pragma once
// The standard-stream transport: a local program, one JSON message a line.
#include <chrono>
#include <expected>
#include <memory>
#include <stop_token>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace sx {

class Child;
struct McpServer;
struct McpPending;
struct McpStdioTransport;

// The PATH given to every server program: ours, the login shell's, the usual
// system and per-user folders; computed once per process.
const std::string& mcp_login_path();

namespace mcp_detail {
struct LoginPathInputs {
  std::string own_path;       // empty: unset
  std::string shell_output;   // what the login shell printed
  std::string home;           // empty: no home folder known
};
std::string build_login_path(const LoginPathInputs& in);
// The program a command names, looked up in `path`; empty when not found.
std::string resolve_program(const std::string& command, const std::string& path);
// The message for a program that could not be found.
std::string missing_program_text(const std::string& command);
// The "启动：" log line: the program and its arguments with secret values
// masked.
std::string launch_line(const std::string& program, const std::vector<std::string>& args);
}  // namespace mcp_detail

std::expected<std::unique_ptr<McpStdioTransport>, std::string> mcp_open_stdio(
    const std::shared_ptr<McpServer>& server, const std::shared_ptr<McpPending>& pending);
// Gives up at `deadline` or `stop`, also while another sender holds the
// input.
std::expected<void, std::string> mcp_stdio_send(McpStdioTransport& t, const nlohmann::json& msg,
                                                std::chrono::steady_clock::time_point deadline,
                                                std::stop_token stop = {});
// Ends a server program: its input is closed, then it is asked to end, then
// killed, each step after a short wait (mcp_timings) for it to exit.
void mcp_end_child(Child& child);

}  // namespace sx
