// A program that owns the X clipboard, as a file manager or a picture viewer
// does after a copy: it offers each TARGET=FILE of its arguments under that
// target's name, sends what is larger than one request's worth in pieces
// (INCR) and serves several requestors at once. It prints "ready" once it
// owns the clipboard and ends when it loses it or is killed.
//
// With "--hold" first it is an owner that takes its time over the content,
// as one sending a large picture does: it answers the list of types at once
// but holds every request for content (printing "held TYPE") until a line
// comes on its standard input.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <sys/select.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Transfer {
  Atom target;
  std::size_t pos = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "no display\n");
    return 1;
  }
  std::map<Atom, std::string> offers;
  bool hold = argc > 1 && std::strcmp(argv[1], "--hold") == 0;
  for (int i = hold ? 2 : 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto eq = arg.find('=');
    if (eq == std::string::npos) return 2;
    std::ifstream in(arg.substr(eq + 1), std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", arg.c_str() + eq + 1);
      return 2;
    }
    offers[XInternAtom(d, arg.substr(0, eq).c_str(), False)] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
  const Atom targets = XInternAtom(d, "TARGETS", False);
  const Atom incr = XInternAtom(d, "INCR", False);
  // Pieces of a quarter of what one request can carry.
  long words = XExtendedMaxRequestSize(d);
  if (!words) words = XMaxRequestSize(d);
  const std::size_t chunk = static_cast<std::size_t>(words);

  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d, w, PropertyChangeMask);
  // A timestamp for the ownership: a property change on our own window.
  XChangeProperty(d, w, XA_WM_NAME, XA_STRING, 8, PropModeReplace, reinterpret_cast<const unsigned char*>("clip_owner"), 10);
  XEvent ev;
  do XNextEvent(d, &ev);
  while (ev.type != PropertyNotify);
  const Time owned = ev.xproperty.time;
  XSetSelectionOwner(d, clipboard, w, owned);
  if (XGetSelectionOwner(d, clipboard) != w) return 1;
  std::printf("ready\n");
  std::fflush(stdout);

  // Transfers in pieces, by requestor window and property.
  std::map<std::pair<Window, Atom>, Transfer> going;
  std::deque<XEvent> held;
  for (;;) {
    if (!hold && !held.empty()) {
      ev = held.front();
      held.pop_front();
    } else if (hold && !XPending(d)) {
      // Waits for the display or for the line that ends the hold.
      fd_set fds;
      FD_ZERO(&fds);
      FD_SET(ConnectionNumber(d), &fds);
      FD_SET(0, &fds);
      if (select(ConnectionNumber(d) + 1, &fds, nullptr, nullptr, nullptr) < 0) continue;
      char c;
      if (FD_ISSET(0, &fds) && (read(0, &c, 1) <= 0 || c == '\n')) hold = false;
      continue;
    } else {
      XNextEvent(d, &ev);
    }
    if (ev.type == SelectionClear) break;
    if (hold && ev.type == SelectionRequest && ev.xselectionrequest.target != targets) {
      held.push_back(ev);
      char* name = XGetAtomName(d, ev.xselectionrequest.target);
      std::printf("held %s\n", name ? name : "?");
      std::fflush(stdout);
      if (name) XFree(name);
      continue;
    }
    if (ev.type == SelectionRequest) {
      const XSelectionRequestEvent& r = ev.xselectionrequest;
      XSelectionEvent reply{};
      reply.type = SelectionNotify;
      reply.display = d;
      reply.requestor = r.requestor;
      reply.selection = r.selection;
      reply.target = r.target;
      reply.time = r.time;
      reply.property = r.property == None ? r.target : r.property;
      if (r.target == targets) {
        std::vector<Atom> list{targets};
        for (auto& [a, _] : offers) list.push_back(a);
        XChangeProperty(d, r.requestor, reply.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
      } else if (auto it = offers.find(r.target); it == offers.end()) {
        reply.property = None;
      } else if (it->second.size() > chunk) {
        XSelectInput(d, r.requestor, PropertyChangeMask);
        long size = static_cast<long>(it->second.size());
        XChangeProperty(d, r.requestor, reply.property, incr, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&size), 1);
        going[{r.requestor, reply.property}] = Transfer{r.target};
      } else {
        XChangeProperty(d, r.requestor, reply.property, r.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(it->second.data()), static_cast<int>(it->second.size()));
      }
      XSendEvent(d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
      XFlush(d);
    } else if (ev.type == PropertyNotify && ev.xproperty.state == PropertyDelete) {
      auto it = going.find({ev.xproperty.window, ev.xproperty.atom});
      if (it == going.end()) continue;
      const std::string& data = offers[it->second.target];
      const std::size_t n = std::min(chunk, data.size() - it->second.pos);
      XChangeProperty(d, ev.xproperty.window, ev.xproperty.atom, it->second.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data.data() + it->second.pos), static_cast<int>(n));
      it->second.pos += n;
      // The empty piece that ends the transfer has been sent.
      if (n == 0) going.erase(it);
      XFlush(d);
    }
  }
  XCloseDisplay(d);
  return 0;
}
