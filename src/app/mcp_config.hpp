#pragma once
#include <string>

namespace sx {

// The text of mcp.json in the data folder; empty when missing or unreadable.
std::string read_mcp_config();

}  // namespace sx
