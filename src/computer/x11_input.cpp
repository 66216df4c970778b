// Synthetic input through XTEST. Characters without a key on the current
// layout are typed by giving a spare keycode that character for the moment.
//
// An application looks a key's character up when it handles the key, in
// the keyboard map the server holds at that moment, not in the one the key
// was sent under (Xlib, GDK and xkbcommon all fetch the map anew after a
// mapping change, and Xlib already when it reads the change). So a code
// is given another character only once the application has handled every
// key sent with it: it says so by answering the window manager's ping,
// which it handles in turn after those keys. An application that does not
// answer pings gets no code twice.
#include <poll.h>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "computer/input.hpp"

namespace sx {

namespace {

thread_local int t_x_error = 0;

int record_error(Display*, XErrorEvent* e) {
  t_x_error = e->error_code;
  return 0;
}

// Errors of the calls made while it lives are recorded, not fatal: a window
// may go at any moment.
struct ErrorsRecorded {
  int (*old)(Display*, XErrorEvent*);
  ErrorsRecorded() : old(XSetErrorHandler(record_error)) { t_x_error = 0; }
  ~ErrorsRecorded() { XSetErrorHandler(old); }
};

// Codes left holding a character because the application could not tell
// that it had read them, per display: the next connection to that display
// takes them as spare codes again instead of running out.
struct LeftMapped {
  std::mutex mu;
  std::map<std::string, std::vector<std::pair<KeyCode, KeySym>>> by_display;
};
LeftMapped& left_mapped() {
  static LeftMapped l;
  return l;
}

KeySym named_keysym(const Key& k) {
  using N = Key::Named;
  switch (k.named) {
    case N::Control: return XK_Control_L;
    case N::Alt: return XK_Alt_L;
    case N::Shift: return XK_Shift_L;
    case N::Meta: return XK_Super_L;
    case N::Return: return XK_Return;
    case N::Tab: return XK_Tab;
    case N::Escape: return XK_Escape;
    case N::Space: return XK_space;
    case N::Backspace: return XK_BackSpace;
    case N::Delete: return XK_Delete;
    case N::Home: return XK_Home;
    case N::End: return XK_End;
    case N::PageUp: return XK_Prior;
    case N::PageDown: return XK_Next;
    case N::Up: return XK_Up;
    case N::Down: return XK_Down;
    case N::Left: return XK_Left;
    case N::Right: return XK_Right;
    case N::F1: return XK_F1 + (k.f - 1);
    case N::Char: break;
  }
  char32_t c = k.ch;
  if (c == U'\n' || c == U'\r') return XK_Return;
  if (c == U'\t') return XK_Tab;
  if (c == U'\b') return XK_BackSpace;
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return KeySym(c);
  return KeySym(0x01000000u | c);
}

class X11Conn : public InputConn {
 public:
  explicit X11Conn(Display* d) : d_(d), display_(DisplayString(d)) {
    XDisplayKeycodes(d_, &min_kc_, &max_kc_);
  }

  ~X11Conn() override {
    for (auto it = held_keys_.rbegin(); it != held_keys_.rend(); ++it) XTestFakeKeyEvent(d_, *it, False, CurrentTime);
    for (auto it = held_buttons_.rbegin(); it != held_buttons_.rend(); ++it)
      XTestFakeButtonEvent(d_, *it, False, CurrentTime);
    XSync(d_, False);
    if (!remapped_.empty()) {
      // The codes go back once the application has read the typed keys;
      // one that cannot say so keeps them, and so reads what was typed.
      Window ack = typed_to_ ? typed_to_ : ping_window();
      if (ack && answered_ping(ack, {}, std::chrono::seconds(2))) {
        for (auto& [kc, sym] : remapped_) {
          KeySym none[2] = {NoSymbol, NoSymbol};
          XChangeKeyboardMapping(d_, kc, 2, none, 1);
        }
        remapped_.clear();
      }
      XSync(d_, False);
    }
    {
      auto& l = left_mapped();
      std::lock_guard lk(l.mu);
      if (remapped_.empty()) l.by_display.erase(display_);
      else l.by_display[display_] = remapped_;
    }
    XCloseDisplay(d_);
  }

  std::expected<void, std::string> move(std::int32_t x, std::int32_t y) override {
    XTestFakeMotionEvent(d_, -1, x, y, CurrentTime);
    return sync();
  }

  std::expected<void, std::string> button(unsigned b, bool press) override {
    XTestFakeButtonEvent(d_, b, press ? True : False, CurrentTime);
    auto r = sync();
    if (r) track(held_buttons_, b, press);
    return r;
  }

  std::expected<void, std::string> key(const Key& k, bool press) override {
    KeySym sym = named_keysym(k);
    auto kc = keycode_for(sym, k.named == Key::Named::Char);
    if (!kc) return std::unexpected(kc.error());
    XTestFakeKeyEvent(d_, *kc, press ? True : False, CurrentTime);
    auto r = sync();
    if (r) track(held_keys_, *kc, press);
    return r;
  }

  // Characters without a key of their own are typed a batch at a time: as
  // many as there are spare keycodes are mapped in one go, typed, and the
  // codes then serve the next batch once the application has read this
  // one. One character per mapping change (a look at the whole map, a
  // change, a wait for the application each time) made a few thousand
  // Chinese characters take longer than an action may.
  std::expected<void, std::string> type_text(std::u32string_view text, const std::stop_token& stop,
                                             std::atomic<std::size_t>& typed) override {
    const Window ack = ping_window();
    // A text that would need more batches than an action's time allows, or
    // a second batch for an application that cannot say it has read the
    // first, is refused before a key is pressed: half a text typed is worse
    // than none, and a wrong character worse still.
    if (std::size_t spare = spare_count(); spare > 0) {
      std::size_t batches = batches_for(text, spare);
      std::size_t most = ack ? kMaxBatches : 1;
      if (batches > most)
        return std::unexpected("这段文字里键盘上没有的字太多，一次最多输入约 " + std::to_string(most * spare) +
                               " 个这样的字，请分几次输入");
    }
    std::size_t i = 0;
    bool typed_mapped = false;  // keys were typed with codes of ours since the last answer
    while (i < text.size()) {
      if (stop.stop_requested()) return {};
      // The characters up to the next batch's end and the codes they need.
      std::vector<std::pair<KeyCode, KeySym>> change, keep;
      std::vector<KeyCode> codes, used;
      std::size_t end = i;
      for (; end < text.size(); ++end) {
        Key k;
        k.ch = text[end];
        KeySym sym = named_keysym(k);
        if (KeyCode kc = direct_keycode(sym)) {
          codes.push_back(kc);
          continue;
        }
        KeyCode kc = 0;
        for (auto& list : {&change, &keep})
          for (auto& [code, s] : *list)
            if (s == sym) kc = code;
        if (!kc)
          for (auto& [code, s] : remapped_)
            if (s == sym && std::find(used.begin(), used.end(), code) == used.end()) {
              // Already this character's from an earlier batch: kept as it is.
              kc = code;
              used.push_back(kc);
              keep.emplace_back(kc, sym);
            }
        if (!kc) {
          kc = free_code(used);
          if (!kc) break;  // every spare code is taken in this batch
          change.emplace_back(kc, sym);
          used.push_back(kc);
        }
        codes.push_back(kc);
      }
      if (end == i) return std::unexpected("没有空闲的键码可以输入这个字符");
      if (!change.empty()) {
        if (typed_mapped) {
          if (!ack) return std::unexpected("没有空闲的键码可以输入这个字符");
          if (!answered_ping(ack, stop, std::nullopt)) {
            if (stop.stop_requested()) return {};
            return std::unexpected("X 错误 " + std::to_string(t_x_error));
          }
          typed_mapped = false;
        }
        for (auto& [kc, sym] : change) {
          KeySym syms[2] = {sym, sym};
          XChangeKeyboardMapping(d_, kc, 2, syms, 1);
          std::erase_if(remapped_, [kc = kc](const auto& m) { return m.first == kc; });
          remapped_.emplace_back(kc, sym);
        }
        // The mapping change reaches every client before keys sent after it.
        if (auto r = sync(); !r) return r;
      }
      for (std::size_t j = i; j < end; ++j) {
        if (stop.stop_requested()) return {};
        KeyCode kc = codes[j - i];
        XTestFakeKeyEvent(d_, kc, True, CurrentTime);
        XTestFakeKeyEvent(d_, kc, False, CurrentTime);
        if (auto r = sync(); !r) return r;
        for (auto& [code, s] : remapped_) typed_mapped = typed_mapped || code == kc;
        ++typed;
      }
      if (typed_mapped) typed_to_ = ack;
      i = end;
    }
    return {};
  }

 private:
  // Each batch after the first waits for the application to answer; this
  // many fit well within the longest an action may take, when it answers
  // at once.
  static constexpr std::size_t kMaxBatches = 250;

  // The window whose client takes the keys, when that client answers the
  // window manager's ping; None when it does not (or nothing has the focus).
  Window ping_window() {
    ErrorsRecorded guard;
    Window focus = None;
    int revert = 0;
    XGetInputFocus(d_, &focus, &revert);
    const Window root = DefaultRootWindow(d_);
    if (focus == PointerRoot) {
      // The keys go to the window under the pointer.
      focus = root;
      for (;;) {
        Window r, child = None;
        int rx, ry, wx, wy;
        unsigned mask;
        if (!XQueryPointer(d_, focus, &r, &child, &rx, &ry, &wx, &wy, &mask) || child == None) break;
        focus = child;
      }
    }
    const Atom ping = XInternAtom(d_, "_NET_WM_PING", False);
    for (Window w = focus; w != None && w != root;) {
      Atom* list = nullptr;
      int n = 0;
      bool answers = false;
      if (XGetWMProtocols(d_, w, &list, &n)) {
        answers = std::find(list, list + n, ping) != list + n;
        XFree(list);
      }
      if (answers) return w;
      Window r = None, parent = None, *children = nullptr;
      unsigned count = 0;
      if (!XQueryTree(d_, w, &r, &parent, &children, &count)) break;
      if (children) XFree(children);
      w = parent;
    }
    return None;
  }

  // Pings the client of `w` and waits for its answer, which it gives only
  // after it has handled every key sent before: until the stop, or for
  // `limit` when given. False when no answer came, or the window is gone.
  bool answered_ping(Window w, const std::stop_token& stop, std::optional<std::chrono::milliseconds> limit) {
    const Window root = DefaultRootWindow(d_);
    const Atom protocols = XInternAtom(d_, "WM_PROTOCOLS", False), ping = XInternAtom(d_, "_NET_WM_PING", False);
    if (!watching_root_) {
      // The answer is sent to the root window, to whoever watches its children.
      XWindowAttributes wa{};
      XGetWindowAttributes(d_, root, &wa);
      XSelectInput(d_, root, wa.your_event_mask | SubstructureNotifyMask);
      watching_root_ = true;
    }
    // Numbered apart from the window manager's own pings, which carry times.
    const long token = static_cast<long>(0x7f000000u + (++pings_ & 0xffffffu));
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = protocols;
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(ping);
    e.xclient.data.l[1] = token;
    e.xclient.data.l[2] = static_cast<long>(w);
    XSendEvent(d_, w, False, NoEventMask, &e);
    if (!sync()) return false;
    const auto until = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
    for (;;) {
      while (XPending(d_)) {
        XEvent got;
        XNextEvent(d_, &got);
        if (got.type == ClientMessage && got.xclient.message_type == protocols &&
            static_cast<Atom>(got.xclient.data.l[0]) == ping && got.xclient.data.l[1] == token)
          return true;
      }
      if (stop.stop_requested() || (limit && std::chrono::steady_clock::now() >= until)) return false;
      // Looks at the stop (and the limit) a few times a second while waiting.
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&p, 1, 50);
    }
  }

  std::size_t spare_count() {
    std::vector<KeyCode> none;
    free_code(none);
    return spares_.size();
  }

  // How many batches `text` takes at most with `spare` codes (characters
  // that repeat within a batch share a code).
  std::size_t batches_for(std::u32string_view text, std::size_t spare) {
    std::size_t batches = 0, in_batch = spare;
    std::vector<KeySym> syms;
    for (char32_t c : text) {
      Key k;
      k.ch = c;
      KeySym sym = named_keysym(k);
      if (direct_keycode(sym)) continue;
      if (std::find(syms.begin(), syms.end(), sym) != syms.end()) continue;
      if (in_batch == spare) {
        ++batches;
        in_batch = 0;
        syms.clear();
      }
      syms.push_back(sym);
      ++in_batch;
    }
    return batches;
  }

  // The keycode that types `sym` without modifiers on the current layout, or 0.
  KeyCode direct_keycode(KeySym sym) {
    KeyCode kc = XKeysymToKeycode(d_, sym);
    if (kc && XkbKeycodeToKeysym(d_, kc, 0, 0) == sym) {
      for (auto& [code, s] : remapped_)
        if (code == kc) return 0;  // one of ours, for another batch
      return kc;
    }
    return 0;
  }

  // A spare code for the batch being put together: empty on the layout (or
  // one of ours), not yet given a character in this batch; 0 when none is
  // left. The layout's empty codes are looked up once.
  KeyCode free_code(const std::vector<KeyCode>& used) {
    if (!spares_known_) {
      spares_known_ = true;
      adopt_left_mapped();
      int per = 0;
      KeySym* map = XGetKeyboardMapping(d_, KeyCode(min_kc_), max_kc_ - min_kc_ + 1, &per);
      if (map) {
        for (int kc = max_kc_; kc >= min_kc_; --kc) {
          bool empty = true;
          for (int i = 0; i < per && empty; ++i) empty = map[(kc - min_kc_) * per + i] == NoSymbol;
          bool ours = false;
          for (auto& [code, s] : remapped_) ours = ours || code == kc;
          if (empty || ours) spares_.push_back(KeyCode(kc));
        }
        XFree(map);
      }
    }
    for (KeyCode kc : spares_)
      if (std::find(used.begin(), used.end(), kc) == used.end()) return kc;
    return 0;
  }

  // Codes an earlier connection left holding a character are ours again,
  // as long as they still hold it.
  void adopt_left_mapped() {
    std::vector<std::pair<KeyCode, KeySym>> left;
    {
      auto& l = left_mapped();
      std::lock_guard lk(l.mu);
      if (auto it = l.by_display.find(display_); it != l.by_display.end()) left = it->second;
    }
    for (auto& [kc, sym] : left) {
      int per = 0;
      KeySym* map = XGetKeyboardMapping(d_, kc, 1, &per);
      if (!map) continue;
      bool still = per >= 1 && map[0] == sym;
      for (int i = 2; i < per && still; ++i) still = map[i] == NoSymbol;
      XFree(map);
      bool known = false;
      for (auto& [code, s] : remapped_) known = known || code == kc;
      if (still && !known) remapped_.emplace_back(kc, sym);
    }
  }

  template <class T>
  static void track(std::vector<T>& held, T v, bool press) {
    if (press) {
      held.push_back(v);
    } else {
      for (auto it = held.begin(); it != held.end(); ++it)
        if (*it == v) {
          held.erase(it);
          break;
        }
    }
  }

  std::expected<void, std::string> sync() {
    t_x_error = 0;
    auto old = XSetErrorHandler(record_error);
    XSync(d_, False);
    XSetErrorHandler(old);
    if (t_x_error) return std::unexpected("X 错误 " + std::to_string(t_x_error));
    return {};
  }

  // The keycode that types `sym` without modifiers. A character (exact) that
  // needs a modifier or has no key gets a spare keycode mapped to it alone.
  std::expected<KeyCode, std::string> keycode_for(KeySym sym, bool exact) {
    KeyCode kc = XKeysymToKeycode(d_, sym);
    if (kc && (!exact || XkbKeycodeToKeysym(d_, kc, 0, 0) == sym)) return kc;
    for (auto& [code, s] : remapped_)
      if (s == sym) return code;
    KeyCode spare = spare_keycode();
    if (!spare) return std::unexpected("没有空闲的键码可以输入这个字符");
    KeySym syms[2] = {sym, sym};
    XChangeKeyboardMapping(d_, spare, 2, syms, 1);
    auto r = sync();
    if (!r) return std::unexpected(r.error());
    remapped_.emplace_back(spare, sym);
    // Clients must see the new mapping before the key arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return spare;
  }

  KeyCode spare_keycode() {
    int per = 0;
    KeySym* map = XGetKeyboardMapping(d_, KeyCode(min_kc_), max_kc_ - min_kc_ + 1, &per);
    if (!map) return 0;
    KeyCode found = 0;
    for (int kc = max_kc_; kc >= min_kc_ && !found; --kc) {
      bool empty = true;
      for (int i = 0; i < per && empty; ++i) empty = map[(kc - min_kc_) * per + i] == NoSymbol;
      bool ours = false;
      for (auto& [code, s] : remapped_) ours = ours || code == kc;
      if (empty && !ours) found = KeyCode(kc);
    }
    XFree(map);
    if (found) return found;
    // Every code is taken: reuse the oldest of ours.
    if (remapped_.empty()) return 0;
    KeyCode reuse = remapped_.front().first;
    remapped_.erase(remapped_.begin());
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return reuse;
  }

  Display* d_;
  std::string display_;
  int min_kc_ = 8, max_kc_ = 255;
  bool watching_root_ = false;
  unsigned long pings_ = 0;
  // The window answering for the keys typed with codes of ours, if any.
  Window typed_to_ = None;
  std::vector<KeyCode> held_keys_;
  std::vector<unsigned> held_buttons_;
  std::vector<std::pair<KeyCode, KeySym>> remapped_;
  bool spares_known_ = false;
  std::vector<KeyCode> spares_;
};

class X11Input : public InputFacility {
 public:
  std::expected<std::unique_ptr<InputConn>, std::string> open() override {
    Display* d = XOpenDisplay(nullptr);
    if (!d) {
      const char* v = std::getenv("DISPLAY");
      return std::unexpected(std::string("打不开 X 显示（DISPLAY=") + (v ? v : "") + "）");
    }
    int ev, er, maj, min;
    if (!XTestQueryExtension(d, &ev, &er, &maj, &min)) {
      XCloseDisplay(d);
      return std::unexpected("X 显示服务不支持 XTEST");
    }
    return std::make_unique<X11Conn>(d);
  }
};

}  // namespace

std::unique_ptr<InputFacility> x11_input() { return std::make_unique<X11Input>(); }

}  // namespace sx
