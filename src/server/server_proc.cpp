#include "server/server_proc.hpp"

namespace sx {

void kill_server_child(ServerSlot& slot) {
  std::optional<ServerProc> taken;
  {
    std::lock_guard lk(slot.mu);
    taken.swap(slot.proc);
  }
  // Kill and wait outside the lock: readers may still touch the slot.
  if (taken && taken->child) taken->child->kill_and_wait();
}

}  // namespace sx
