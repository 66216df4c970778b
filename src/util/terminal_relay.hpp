#pragma once
// Started from a terminal, the program and everything it starts would share
// the terminal's foreground process group, so Ctrl+C would reach the web
// view's own processes too: the page dies at once and takes with it what it
// had not yet saved, while the program itself was about to save it. Here
// the first process stays behind in that group as a relay that passes the
// terminal's signals on to the program alone, and the program (with all it
// starts) moves to a group of its own.
namespace sx {

// Call first thing, while the program has no other thread. Returns in the
// program's own process; the relay never returns: it ends as the program
// ended (its exit code, or the same signal). Does nothing unless standard
// input is the terminal whose foreground group this process is in.
void relay_terminal_signals();

// Whether `sig` is ignored. Asked before anything sets a handler, it tells
// that the program was started to ignore it (nohup ignores SIGHUP so that
// the program outlives its terminal): such a signal stays ignored, by the
// relay and the program alike.
bool signal_ignored(int sig);

}  // namespace sx
