#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sx {

// A live connection to an MCP server; closing kills its child or stops its
// transport and fails pending requests.
class McpConnection {
 public:
  virtual ~McpConnection() = default;
  virtual void close() = 0;
};

struct McpServerEntry {
  std::string name;
  std::mutex slot_mu;  // the connection slot
  std::unique_ptr<McpConnection> conn;
};

struct McpRegistry {
  std::mutex mu;
  std::vector<std::shared_ptr<McpServerEntry>> entries;
};

McpRegistry& mcp_registry();

// At exit: takes every entry out of the registry and closes the connections
// whose slot is free at once; a busy one is dropped without waiting.
void mcp_close_all();

}  // namespace sx
