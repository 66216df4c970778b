#pragma once
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

namespace sx {

// A "tools/call" answer as one text for the model and at most four pictures
// as data URLs: {"text", "images", "is_error"}.
nlohmann::ordered_json mcp_render_result(const nlohmann::json& answer);

// Runs one tool of one configured server, reconnecting a failed server first.
std::expected<nlohmann::ordered_json, std::string> mcp_call(const std::string& server,
                                                            const std::string& tool,
                                                            const nlohmann::json& args);

}  // namespace sx
