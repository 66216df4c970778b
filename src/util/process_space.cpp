// The process spaces children share (one for the commands, one for the
// MCP servers): their first process, started the first way this machine
// allows, woken when late and given up when it does not answer.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "util/group_watch.hpp"
#include "util/process_internal.hpp"
#include "util/text.hpp"

extern char** environ;

namespace sx {
namespace process_detail {

std::atomic<SpaceMode> g_space_mode{SpaceMode::Unknown};

namespace {

// The first process's program, beside our executable.
const std::string& space_init_path() {
  static const std::string path = [] {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::string();
    std::string p = (exe.parent_path() / "sarvenix-cmdinit").string();
    return ::access(p.c_str(), X_OK) == 0 ? p : std::string();
  }();
  return path;
}

}  // namespace

SharedSpace& shared_space(ProcessSpace which) {
  static SharedSpace* spaces = new SharedSpace[2];  // never destroyed: starts may run at exit
  return spaces[which == ProcessSpace::Servers ? 1 : 0];
}

bool start_space_locked(SharedSpace& sp) {
  close_fd(sp.ctl);
  sp.gone = true;
  const std::string& init = space_init_path();
  if (init.empty() || g_space_mode.load() == SpaceMode::None) return false;
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return false;
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) {
    ::close(sv[0]);
    ::close(sv[1]);
    return false;
  }
  std::string a0 = "sarvenix-cmdinit", a1 = "3";
  char* argv[] = {a0.data(), a1.data(), nullptr};
  ProcessSpec how;
  how.cwd = "/";  // no folder of the user's is kept busy by it
  std::vector<SpaceMode> ways;
  SpaceMode known = g_space_mode.load();
  if (known != SpaceMode::Unknown) ways = {known};
  else if (::geteuid() == 0) ways = {SpaceMode::Pid, SpaceMode::UserPid, SpaceMode::Reaper};
  else ways = {SpaceMode::UserPid, SpaceMode::Pid, SpaceMode::Reaper};
  std::optional<pid_t> started;
  bool refused = true;
  for (SpaceMode way : ways) {
    int proc_errno = 0;
    auto forked = on_keeper_thread([&]() -> std::expected<Spawned, std::string> {
      auto p = fork_exec_bound(init, how, argv, environ, null, null, null, way, sv[1], &proc_errno);
      if (!p) return std::unexpected(p.error());
      Spawned s;
      s.pid = *p;
      return s;
    });
    if (!forked && forked.error() == kSpaceRefused) continue;
    refused = false;
    if (forked) {
      g_space_mode = way;
      started = forked->pid;
      // Kept all the same: its end still ends everything in it, which
      // matters more than numbers that agree, and another way would meet
      // the same refusal to mount.
      static std::atomic<bool> told{false};
      if (proc_errno != 0 && !told.exchange(true))
        std::fprintf(stderr, "sarvenix: process spaces run without a /proc of their own (%s): "
                     "process numbers there differ from what their commands see\n", errno_text(proc_errno).c_str());
    }
    break;
  }
  if (refused) g_space_mode = SpaceMode::None;
  ::close(null);
  ::close(sv[1]);
  if (!started) {
    ::close(sv[0]);
    return false;
  }
  sp.ctl = sv[0];
  sp.init = *started;
  sp.gone = false;
  // The watcher as well: should the kernel's guarantee fail, it still ends
  // the first process, and with it the space. Not a reaper: killed by the
  // watcher, it could not end what came to it.
  if (g_space_mode.load() != SpaceMode::Reaper) watch_group(sp.init);
  std::thread([&sp, pid = sp.init] {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lk(sp.mu);
    if (sp.init == pid) sp.gone = true;
  }).detach();
  return true;
}

bool space_alive_locked(SharedSpace& sp) {
  if (sp.gone || sp.ctl < 0) return false;
  pollfd pf{sp.ctl, POLLOUT, 0};
  if (::poll(&pf, 1, 0) > 0 && (pf.revents & (POLLHUP | POLLERR))) sp.gone = true;
  return !sp.gone;
}

void wake_space(ProcessSpace which, pid_t init) {
  SharedSpace& sp = shared_space(which);
  std::lock_guard lk(sp.mu);
  if (sp.init == init && !sp.gone) ::kill(-init, SIGCONT);
}

void give_up_space(ProcessSpace which, pid_t init) {
  SharedSpace& sp = shared_space(which);
  std::lock_guard lk(sp.mu);
  if (sp.init != init || sp.gone) return;
  ::kill(-init, SIGCONT);
  ::kill(init, g_space_mode.load() == SpaceMode::Reaper ? SIGTERM : SIGKILL);
  close_fd(sp.ctl);
  sp.gone = true;
}

}  // namespace process_detail

using namespace process_detail;

bool process_spaces_available() {
  SharedSpace& sp = shared_space(ProcessSpace::Commands);
  std::lock_guard lk(sp.mu);
  if (!space_alive_locked(sp) && !start_space_locked(sp)) return false;
  const SpaceMode mode = g_space_mode.load();
  return mode == SpaceMode::Pid || mode == SpaceMode::UserPid;
}

bool commands_mount_apart() { return process_spaces_available() && g_space_mode.load() == SpaceMode::Pid; }

}  // namespace sx
