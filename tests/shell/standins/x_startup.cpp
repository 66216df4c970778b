// What a launcher sees of start-up notices, on DISPLAY:
//   x_startup time        prints the X server's time now (for a start-up id
//                         a launcher would make at a click);
//   x_startup watch <s>   prints "ready", then every start-up notice sent to
//                         the screen (e.g. "remove: ID=…"), one a line, for
//                         at most <s> seconds.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  Window root = DefaultRootWindow(d);
  if (std::strcmp(argv[1], "time") == 0) {
    // A property change is stamped with the server's time.
    Window w = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, w, PropertyChangeMask);
    Atom a = XInternAtom(d, "_SX_TIME", False);
    unsigned char v = 0;
    XChangeProperty(d, w, a, XA_STRING, 8, PropModeReplace, &v, 1);
    XEvent e;
    do XNextEvent(d, &e);
    while (e.type != PropertyNotify);
    std::printf("%lu\n", static_cast<unsigned long>(e.xproperty.time));
    XCloseDisplay(d);
    return 0;
  }
  if (std::strcmp(argv[1], "watch") != 0 || argc < 3) return 2;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[2]));
  Atom begin = XInternAtom(d, "_NET_STARTUP_INFO_BEGIN", False);
  Atom more = XInternAtom(d, "_NET_STARTUP_INFO", False);
  XSelectInput(d, root, PropertyChangeMask);
  XSync(d, False);
  std::printf("ready\n");
  std::fflush(stdout);
  std::map<Window, std::string> parts;
  for (;;) {
    while (XPending(d)) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type != ClientMessage || e.xclient.format != 8) continue;
      if (e.xclient.message_type != begin && e.xclient.message_type != more) continue;
      std::string& m = parts[e.xclient.window];
      if (e.xclient.message_type == begin) m.clear();
      for (int i = 0; i < 20; ++i) {
        char c = e.xclient.data.b[i];
        if (c == '\0') {
          std::printf("%s\n", m.c_str());
          std::fflush(stdout);
          m.clear();
          break;
        }
        m += c;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, static_cast<int>(left));
  }
  XCloseDisplay(d);
  return 0;
}
