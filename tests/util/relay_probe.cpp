// Plays the program for the relay's tests: it passes the signals of the
// job it was started in through the relay, starts a child that stays in its group with the
// default action for every signal (as the web view's processes do), and on
// the first ending signal takes a while to end (as the last save does), so
// that a second one lands meanwhile. Writes what it saw to the file argv[1]
// and ends with code 3.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "util/terminal_relay.hpp"

namespace {
volatile sig_atomic_t g_first = 0;
volatile sig_atomic_t g_count = 0;
void on_signal(int sig) {
  if (!g_first) g_first = sig;
  g_count = g_count + 1;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  sx::relay_terminal_signals();
  char self[512] = {}, parent[512] = {};
  (void)!::readlink("/proc/self/exe", self, sizeof self - 1);
  (void)!::readlink(("/proc/" + std::to_string(::getppid()) + "/exe").c_str(), parent, sizeof parent - 1);
  const int relayed = std::strcmp(self, parent) == 0 ? 1 : 0;
  if (argc > 2) {  // only asked who its parent is
    std::printf("PROGRAM %d RELAYED %d\n", static_cast<int>(::getpid()), relayed);
    return 3;
  }
  const pid_t web = ::fork();
  if (web == 0) {
    // Goes with the probe, whatever becomes of the test.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::execlp("sleep", "sleep", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::sigaction(s, &sa, nullptr);
  std::printf("PROGRAM %d RELAYED %d\n", static_cast<int>(::getpid()), relayed);
  std::fflush(stdout);
  while (!g_first) ::pause();
  // The save under way: a second signal arrives in this time.
  timespec t{0, 500 * 1000 * 1000};
  while (::nanosleep(&t, &t) != 0) {
  }
  const bool web_alive = ::waitpid(web, nullptr, WNOHANG) == 0;
  if (FILE* f = std::fopen(argv[1], "w")) {
    std::fprintf(f, "FIRST %d SIGNALS %d WEB %s\n", static_cast<int>(g_first), static_cast<int>(g_count),
                 web_alive ? "alive" : "gone");
    std::fclose(f);
  }
  ::kill(web, SIGKILL);
  ::waitpid(web, nullptr, 0);
  return 3;
}
