// Whether a command changed the mounts of the commands' own space.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <string>

#include "util/process_internal.hpp"

namespace sx {
namespace {

// A mount table's file tells by poll whether its mounts changed since it
// was opened (or last asked).
bool mounts_changed(int fd) {
  pollfd pf{fd, POLLPRI, 0};
  return fd >= 0 && ::poll(&pf, 1, 0) > 0 && (pf.revents & (POLLPRI | POLLERR));
}

}  // namespace

using namespace process_detail;

CommandsMountWatch::CommandsMountWatch() {
  if (!commands_mount_apart()) return;
  SharedSpace& sp = shared_space(ProcessSpace::Commands);
  std::lock_guard lk(sp.mu);
  if (!space_alive_locked(sp)) return;
  space_ = ::open(("/proc/" + std::to_string(sp.init) + "/mountinfo").c_str(), O_RDONLY | O_CLOEXEC);
  machine_ = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
}

CommandsMountWatch::~CommandsMountWatch() {
  close_fd(space_);
  close_fd(machine_);
}

bool CommandsMountWatch::changed() const { return mounts_changed(space_) && !mounts_changed(machine_); }

}  // namespace sx
