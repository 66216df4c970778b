#include "util/terminal_relay.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <initializer_list>

namespace sx {

namespace {

// The signals a terminal sends its foreground group that end a program;
// the program ends politely on each, after its last save.
constexpr int kPassed[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// How the relay shows in a list of processes, apart from the program.
constexpr char kRelayName[] = "sarvenix-relay";

[[noreturn]] void end_as(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(sig, &dfl, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
    ::kill(::getpid(), sig);
    ::_exit(128 + sig);
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

[[noreturn]] void relay(pid_t program, const sigset_t& waited, const bool (&passed)[sizeof kPassed / sizeof *kPassed]) {
  for (;;) {
    siginfo_t info{};
    const int sig = ::sigwaitinfo(&waited, &info);
    if (sig < 0) continue;  // EINTR
    if (sig == SIGCHLD) {
      int status = 0;
      const pid_t got = ::waitpid(program, &status, WNOHANG);
      if (got == program && (WIFEXITED(status) || WIFSIGNALED(status))) end_as(status);
      if (got < 0 && errno == ECHILD) ::_exit(1);
      continue;
    }
    if (sig == SIGTSTP) {
      // Ctrl+Z stops the program with its relay, as it stopped the group.
      ::kill(program, SIGSTOP);
      ::kill(::getpid(), SIGSTOP);
      continue;
    }
    if (sig == SIGCONT) {
      ::kill(program, SIGCONT);
      continue;
    }
    for (std::size_t i = 0; i < sizeof kPassed / sizeof *kPassed; ++i)
      if (kPassed[i] == sig && passed[i]) ::kill(program, sig);
  }
}

}  // namespace

void relay_terminal_signals() {
  // Blocked from before the fork, so nothing sent in between is lost: the
  // relay takes them with sigwaitinfo, the program gets them back unblocked.
  sigset_t waited, old;
  sigemptyset(&waited);
  for (int s : kPassed) sigaddset(&waited, s);
  for (int s : {SIGCHLD, SIGTSTP, SIGCONT}) sigaddset(&waited, s);
  ::sigprocmask(SIG_BLOCK, &waited, &old);

  bool passed[sizeof kPassed / sizeof *kPassed];
  for (std::size_t i = 0; i < sizeof kPassed / sizeof *kPassed; ++i) passed[i] = !signal_ignored(kPassed[i]);

  const pid_t relay_pid = ::getpid();
  const pid_t program = ::fork();
  if (program < 0) {
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    return;
  }
  if (program == 0) {
    ::setpgid(0, 0);
    // The relay killed outright (a task manager, the terminal's window
    // closed): the program ends politely, as on Ctrl+C.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Out of the terminal's foreground group (when there is a terminal), a
    // write to it would stop the program where the terminal asks for that
    // (stty tostop).
    struct sigaction ign{};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGTTOU, &ign, nullptr);
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    if (::getppid() != relay_pid) ::kill(::getpid(), SIGTERM);
    return;
  }
  ::prctl(PR_SET_NAME, kRelayName);
  relay(program, waited, passed);
}

bool signal_ignored(int sig) {
  struct sigaction cur{};
  return ::sigaction(sig, nullptr, &cur) == 0 && !(cur.sa_flags & SA_SIGINFO) && cur.sa_handler == SIG_IGN;
}

}  // namespace sx
