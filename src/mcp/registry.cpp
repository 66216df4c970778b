#include "mcp/registry.hpp"

namespace sx {

McpRegistry& mcp_registry() {
  static McpRegistry reg;
  return reg;
}

void mcp_close_all() {
  auto& reg = mcp_registry();
  std::lock_guard lk(reg.mu);
  auto entries = std::move(reg.entries);
  reg.entries.clear();
  for (auto& e : entries) {
    std::unique_lock slot(e->slot_mu, std::try_to_lock);
    if (!slot.owns_lock()) continue;
    if (auto c = std::move(e->conn)) c->close();
  }
}

}  // namespace sx
