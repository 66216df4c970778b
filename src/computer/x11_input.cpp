// Synthetic input through XTEST. Characters without a key on the current
// layout are typed by giving a spare keycode that character for the moment.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>

#include <chrono>
#include <cstdlib>
#include <map>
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
  explicit X11Conn(Display* d) : d_(d) {
    XDisplayKeycodes(d_, &min_kc_, &max_kc_);
  }

  ~X11Conn() override {
    for (auto it = held_keys_.rbegin(); it != held_keys_.rend(); ++it) XTestFakeKeyEvent(d_, *it, False, CurrentTime);
    for (auto it = held_buttons_.rbegin(); it != held_buttons_.rend(); ++it)
      XTestFakeButtonEvent(d_, *it, False, CurrentTime);
    XSync(d_, False);
    if (!remapped_.empty()) {
      // Give clients time to read the typed keys before the codes go back.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      for (auto& [kc, sym] : remapped_) {
        KeySym none[2] = {NoSymbol, NoSymbol};
        XChangeKeyboardMapping(d_, kc, 2, none, 1);
      }
      XSync(d_, False);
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

 private:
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
  int min_kc_ = 8, max_kc_ = 255;
  std::vector<KeyCode> held_keys_;
  std::vector<unsigned> held_buttons_;
  std::vector<std::pair<KeyCode, KeySym>> remapped_;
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
