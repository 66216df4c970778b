#pragma once
#include <expected>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>

namespace sx {

// A "tools/call" answer as one text for the model and at most four pictures
// as data URLs: {"text", "images", "is_error"}.
nlohmann::ordered_json mcp_render_result(const nlohmann::json& answer);

// Runs one tool of one configured server, reconnecting a failed server first
// (and once more, repeating the call, when a network server no longer knows
// its session). The server's time-out bounds the whole call from its start;
// `stop` ends it at once with "已取消".
std::expected<nlohmann::ordered_json, std::string> mcp_call(const std::string& server,
                                                            const std::string& tool,
                                                            const nlohmann::json& args,
                                                            std::stop_token stop = {});

}  // namespace sx
