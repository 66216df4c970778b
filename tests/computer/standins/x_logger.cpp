// A small X client for the computer-use tests: a window of one colour at a
// fixed place that holds the keyboard focus and writes every key, button
// and keyboard-mapping change it sees to a log file, one line each.
// Usage: x_logger LOG X Y W H RRGGBB [LAG_MS [noping] [perkey] [late]]   (prints "ready" once mapped)
// With LAG_MS it stands for an application on a busy machine: each time it
// has handled all it had read, it is busy that long before it reads again,
// and it looks each key up only then; with "perkey" it is busy that long in
// the handling of each key press instead, as a slow key handler is. It
// answers the window manager's ping (in turn with the events before it), as
// toolkit applications do, unless told "noping"; with "late" it holds each
// answer until the next ping comes, so that the answer to the last ping of
// one action reaches the program only while the next action waits. A key
// is logged with the symbol its modifiers give and the character it types
// (0 for none).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

int main(int argc, char** argv) {
  if (argc < 7) {
    std::fprintf(stderr, "usage: x_logger LOG X Y W H RRGGBB [LAG_MS [noping] [perkey] [late]]\n");
    return 2;
  }
  FILE* log = std::fopen(argv[1], "a");
  if (!log) {
    std::fprintf(stderr, "x_logger: cannot open the log %s: %s\n", argv[1], std::strerror(errno));
    return 2;
  }
  const long lag_ms = argc > 7 ? std::atol(argv[7]) : 0;
  bool ping = true, per_key = false, late = false;
  for (int i = 8; i < argc; ++i) {
    if (std::strcmp(argv[i], "noping") == 0) ping = false;
    if (std::strcmp(argv[i], "perkey") == 0) per_key = true;
    if (std::strcmp(argv[i], "late") == 0) late = true;
  }
  const timespec busy{lag_ms / 1000, (lag_ms % 1000) * 1000000};
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "x_logger: cannot open display \"%s\"\n", XDisplayName(nullptr));
    return 1;
  }
  int scr = DefaultScreen(d);
  unsigned long color = std::strtoul(argv[6], nullptr, 16);
  XSetWindowAttributes at{};
  at.override_redirect = True;  // exactly where asked, with or without a window manager
  at.background_pixel = color;
  at.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
  Window w = XCreateWindow(d, RootWindow(d, scr), std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]),
                           std::atoi(argv[5]), 0, CopyFromParent, InputOutput, CopyFromParent,
                           CWOverrideRedirect | CWBackPixel | CWEventMask, &at);
  const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False), net_ping = XInternAtom(d, "_NET_WM_PING", False);
  if (ping) XSetWMProtocols(d, w, const_cast<Atom*>(&net_ping), 1);
  XMapRaised(d, w);
  XEvent held{};
  bool holding = false;
  for (;;) {
    if (lag_ms > 0 && !per_key && QLength(d) == 0) nanosleep(&busy, nullptr);
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == MapNotify) {
      XSetInputFocus(d, w, RevertToParent, CurrentTime);
      XSync(d, False);
      std::printf("ready\n");
      std::fflush(stdout);
    } else if (e.type == MappingNotify) {
      XRefreshKeyboardMapping(&e.xmapping);
    } else if (e.type == KeyPress || e.type == KeyRelease) {
      if (per_key && lag_ms > 0 && e.type == KeyPress) nanosleep(&busy, nullptr);
      KeySym sym = NoSymbol;
      char text[32];
      XLookupString(&e.xkey, text, sizeof text, &sym, nullptr);
      unsigned long cp = sym >= 0x01000000 ? (sym & 0xffffff) : (sym < 0x100 ? sym : 0);
      // The currency signs' symbols (EuroSign) are their code points.
      if (sym >= 0x20a0 && sym <= 0x20ac) cp = sym;
      // Tab, Enter, Backspace, Escape and Delete type their control characters.
      if (sym == XK_BackSpace || sym == XK_Tab || sym == XK_Return || sym == XK_Escape || sym == XK_Delete)
        cp = sym & 0x7f;
      std::fprintf(log, "key %s %lx state %u char %lx\n", e.type == KeyPress ? "down" : "up", sym, e.xkey.state, cp);
      std::fflush(log);
    } else if (e.type == ButtonPress || e.type == ButtonRelease) {
      std::fprintf(log, "button %s %u at %d,%d\n", e.type == ButtonPress ? "down" : "up", e.xbutton.button,
                   e.xbutton.x_root, e.xbutton.y_root);
      std::fflush(log);
    } else if (ping && e.type == ClientMessage && e.xclient.message_type == protocols &&
               static_cast<Atom>(e.xclient.data.l[0]) == net_ping) {
      XEvent pong = e;
      pong.xclient.window = RootWindow(d, scr);
      if (late) {
        // This answer waits for the next ping; the one held goes now.
        std::swap(pong, held);
        if (!std::exchange(holding, true)) continue;
      }
      XSendEvent(d, pong.xclient.window, False, SubstructureNotifyMask | SubstructureRedirectMask, &pong);
      XFlush(d);
    }
  }
}
