#pragma once
// Process groups that end with this program, however it ends.
//
// The kernel's parent-death signal reaches only our direct child: what a
// shell command or an engine starts itself would live on with parent 1. So
// one small watcher process holds one end of a socket whose other end only
// we hold. When this program ends in any way (closed, SIGTERM, SIGKILL, a
// crash) the kernel closes our end, and the watcher kills every group it was
// told about. It forgets a group once nothing runs in it any more.
// Shell commands get more than this where the machine allows: a process
// space of their own that the kernel ends with the program (util/process).
#include <sys/types.h>

#include <cstdint>

namespace sx {

// Starts the watcher now. Cheapest early, while the program is still small:
// the watcher is a copy of it and keeps that copy's memory. Otherwise the
// first watch_group() starts it.
void start_group_watcher();

// Has the watcher kill process group `pgid` when this program ends.
void watch_group(pid_t pgid);

// Has the watcher kill the one process `pid` when this program ends: a child
// that stays in our own process group and may be too busy to notice that
// we are gone. Only while it is the process that started at `start_time`
// (0: the one that has the number now); once it has ended, its number is
// forgotten.
void watch_process(pid_t pid, std::uint64_t start_time = 0);

// When process `pid` started (clock ticks since boot, as /proc tells), or 0
// when there is no such process.
std::uint64_t process_start_time(pid_t pid);

// Ends every watched group now (the watcher kills them and leaves); a later
// watch_group() starts a new watcher.
void end_watched_groups();

// The running watcher's process id, or -1 when none runs. A watcher that
// dies is replaced within a fraction of a second, and the new one takes
// over every group the old one held.
pid_t group_watcher_pid();

}  // namespace sx
