#include "util/terminal_relay.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <initializer_list>

namespace sx {

namespace {

// The signals a terminal or shell sends a job that end a program, passed
// on to the program alone (it ends politely on the first three, after its
// last save; Ctrl+\ sends SIGQUIT, which keeps its hard end with a core
// for whoever debugs it).
constexpr int kPassed[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t kPassedCount = sizeof kPassed / sizeof *kPassed;

// How the relay shows in a list of processes, apart from the program.
constexpr char kRelayName[] = "sarvenix-relay";

// What the relay does with what it takes up: which of kPassed it hands on
// (not those the program was started to ignore), and whether Ctrl+Z stops
// the job (not when SIGTSTP was ignored at start).
struct Rules {
  bool passed[kPassedCount];
  bool stops;
};

[[noreturn]] void end_as(int status) {
  if (WIFSIGNALED(status)) {
    const int sig = WTERMSIG(status);
    // The program's crash has its own core: the relay's would only be a
    // second report of the same end.
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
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

// Stops the relay as Ctrl+Z asked, with SIGTSTP's own action: the shell
// sees its job stopped by it, and where the kernel drops it (a group no
// shell watches any more) the relay goes on. Returns once continued.
void stop_as_asked() {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, SIGTSTP);
  ::kill(::getpid(), SIGTSTP);
  ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
  ::sigprocmask(SIG_BLOCK, &one, nullptr);
}

[[noreturn]] void relay(pid_t program, const sigset_t& waited, const Rules& rules) {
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
      if (!rules.stops) continue;
      // Ctrl+Z stops the program with its relay, as it stopped the group;
      // the program goes on when the relay does, or at once when the
      // relay's stop was dropped.
      ::kill(program, SIGSTOP);
      stop_as_asked();
      ::kill(program, SIGCONT);
      continue;
    }
    if (sig == SIGCONT) {
      ::kill(program, SIGCONT);
      continue;
    }
    for (std::size_t i = 0; i < kPassedCount; ++i)
      if (kPassed[i] == sig && rules.passed[i]) ::kill(program, sig);
  }
}

}  // namespace

void relay_terminal_signals() {
  // Started with SIGCHLD ignored (a launcher's or a script's own setting,
  // kept across exec), the program's end would be reaped by the kernel and
  // never told to the relay, which would wait for good: the relay takes it
  // up as usual, and the program gets the setting it was started with.
  struct sigaction chld_default{}, chld_started{};
  chld_default.sa_handler = SIG_DFL;
  ::sigaction(SIGCHLD, &chld_default, &chld_started);

  // Blocked from before the fork, so nothing sent in between is lost: the
  // relay takes them with sigwaitinfo, the program gets them back unblocked.
  sigset_t waited, old;
  sigemptyset(&waited);
  for (int s : kPassed) sigaddset(&waited, s);
  for (int s : {SIGCHLD, SIGTSTP, SIGCONT}) sigaddset(&waited, s);
  ::sigprocmask(SIG_BLOCK, &waited, &old);

  Rules rules{};
  for (std::size_t i = 0; i < kPassedCount; ++i) rules.passed[i] = !signal_ignored(kPassed[i]);
  rules.stops = !signal_ignored(SIGTSTP);

  const pid_t relay_pid = ::getpid();
  const pid_t program = ::fork();
  if (program < 0) {
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    ::sigaction(SIGCHLD, &chld_started, nullptr);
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
    ::sigaction(SIGCHLD, &chld_started, nullptr);
    ::sigprocmask(SIG_SETMASK, &old, nullptr);
    if (::getppid() != relay_pid) ::kill(::getpid(), SIGTERM);
    return;
  }
  ::prctl(PR_SET_NAME, kRelayName);
  relay(program, waited, rules);
}

bool signal_ignored(int sig) {
  struct sigaction cur{};
  return ::sigaction(sig, nullptr, &cur) == 0 && !(cur.sa_flags & SA_SIGINFO) && cur.sa_handler == SIG_IGN;
}

}  // namespace sx
