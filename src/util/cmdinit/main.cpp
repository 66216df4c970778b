// The first process of a shell command's own process space.
//
// It is started with a parent-death signal tied to the program: when the
// program ends in any way, the kernel kills it, and with the first process
// of a process space the kernel kills every process in that space. So
// nothing a command starts (in the background, in a new session, three
// levels down) can outlive the program, with or without its watcher.
//
// Usage: sarvenix-cmdinit STATUS_FD EXE ARGV0 [ARGS...]
// Runs EXE and writes one record to STATUS_FD when it ends (its wait
// status) or could not start (the exec's errno); then stays, reaping what
// the command left behind, until nothing else runs in the space.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

struct Record {
  std::int32_t kind;  // 0: the wait status of the command, 1: it could not start (errno)
  std::int32_t value;
};

void send(int fd, Record r) {
  if (fd < 0) return;
  ssize_t w;
  do {
    w = ::write(fd, &r, sizeof r);
  } while (w < 0 && errno == EINTR);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 126;
  int status_fd = std::atoi(argv[1]);
  if (status_fd < 3 || ::fcntl(status_fd, F_SETFD, FD_CLOEXEC) != 0) return 126;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return 126;
  pid_t cmd = ::fork();
  if (cmd < 0) {
    send(status_fd, {1, errno});
    return 126;
  }
  if (cmd == 0) {
    ::execv(argv[2], argv + 3);
    int e = errno;
    (void)!::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  // A program that stopped listening must not end the space by a write.
  ::signal(SIGPIPE, SIG_IGN);
  int e = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &e, sizeof e);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  bool failed = got == static_cast<ssize_t>(sizeof e);
  if (failed) send(status_fd, {1, e});
  // The command's output pipes are its own: holding them here would keep
  // the program reading after the command has ended.
  int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd < 3; ++fd)
    if (null >= 0) ::dup2(null, fd);
  if (null > 2) ::close(null);
  for (;;) {
    int st = 0;
    pid_t w = ::waitpid(-1, &st, 0);
    if (w < 0) {
      if (errno == EINTR) continue;
      break;  // nothing left in the space
    }
    if (w == cmd && !failed) {
      send(status_fd, {0, st});
      ::close(status_fd);
      status_fd = -1;
    }
  }
  return 0;
}
