#pragma once
// The Agent's native tools, run by name.
#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <stop_token>
#include <string>

#include "tools/confine.hpp"

namespace sx {

// A whole-number tool argument: integers, floats (cut toward zero) and
// decimal texts; the default for anything else.
std::uint64_t arg_int_or(const nlohmann::json& args, const std::string& key, std::uint64_t def);

// Runs the named tool in the work folder at the page's level. Blocking.
std::expected<std::string, std::string> dispatch_agent_tool(const std::string& ws, const std::string& name,
                                                            const nlohmann::json& args,
                                                            ToolLevel level = ToolLevel::Ws,
                                                            std::stop_token stop = {},
                                                            std::chrono::steady_clock::time_point since = {});

}  // namespace sx
