#pragma once
// A shell signals a job's whole process group: Ctrl+C and Ctrl+\ in the
// terminal, the hang-up when the terminal closes (bash passes it on to every
// job, `sarvenix &` included), `timeout`, `kill -- -PGID`. Left in that
// group, the web view's own processes would take the signal too and die at
// once, taking with them what the page had not yet saved, while the program
// itself was about to save it. So the first process stays behind in the
// group it was started in, as a relay that passes those signals on to the
// program alone, and the program (with all it starts) moves to a group of
// its own. This holds wherever the program is started from.
namespace sx {

// Call first thing, while the program has no other thread. Returns in the
// program's own process; the relay never returns: it ends as the program
// ended (its exit code, or the same signal). Returns at once, with no relay,
// only when the process cannot be forked.
void relay_terminal_signals();

// Whether `sig` is ignored. Asked before anything sets a handler, it tells
// that the program was started to ignore it (nohup ignores SIGHUP so that
// the program outlives its terminal): such a signal stays ignored, by the
// relay and the program alike.
bool signal_ignored(int sig);

}  // namespace sx
