// Synthetic input through XTEST. A character the current layout has is
// typed with its key, Shift or the third-level shift held where it sits on
// a higher level; one without a key is typed by giving a spare keycode that
// character for the moment.
//
// An application looks a key's character up when it handles the key, in
// the keyboard map the server holds at that moment, not in the one the key
// was sent under (Xlib, GDK and xkbcommon all fetch the map anew after a
// mapping change, and Xlib already when it reads the change). So a code
// is given another character only once the application has handled every
// key sent with it: it says so by answering the window manager's ping,
// which it handles in turn after those keys. An application that does not
// answer pings gets no code twice in one action. Codes go back empty when
// the action ends, once the application has said it read their keys.
//
// Xlib does not always fetch the map anew: while it fetches the part one
// change named, it forgets the changes that reach it meanwhile, and Tk
// looks each key up as soon as it reads it, before it handles the changes
// queued ahead of the key. So all the codes of a batch change in one
// request, whose one range covers them all (the keys between them sent as
// they are), and a change that names every code is never forgotten.
#include <poll.h>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdk.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <unordered_map>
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

// A spare code given one of our characters, and whether keys typed with it
// may still be unread: by the client of `reader`, which can say when it has
// read them, or (None) by one that cannot.
struct OurCode {
  KeyCode kc = 0;
  KeySym sym = NoSymbol;
  bool unread = false;
  Window reader = None;
};

// Every spare code given one of our characters is written down on the
// display itself, in a property of its root window, before the request
// that gives it the character (both go out in order on one connection, so
// the server never holds the character without the row), with the window
// of the connection that holds it. When an action ends its codes go back
// empty, or stay written down without a holder when the application has
// not said it read the keys typed with them. The next connection to that
// display takes such codes as spare codes again, also one of a later run
// of the program, for only the X server outlives a run: the codes of a run
// that was killed too, whose connection's window the server removed with
// it. Per display here, the window that had not said it read all its
// keys, if any.
struct LeftMapped {
  std::mutex mu;
  std::map<std::string, Window> behind;
};
LeftMapped& left_mapped() {
  static LeftMapped l;
  return l;
}

// Our pings carry a mark of this process and a number of their own, so an
// answer counts only for the ping that asked it, whichever connection (or
// earlier run) sent another.
struct PingIds {
  std::uint32_t process = std::random_device{}();
  std::atomic<std::uint32_t> next{0};
};
PingIds& ping_ids() {
  static PingIds ids;
  return ids;
}

// How long the end of an action waits for the application to say it has
// read what was typed before it gives the codes back.
constexpr std::chrono::seconds kReadWait{2};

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
  if (c == 0x1b) return XK_Escape;
  if (c == 0x7f) return XK_Delete;
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return KeySym(c);
  return KeySym(0x01000000u | c);
}

// How one key is typed: its code and the real modifiers held down with it.
struct Stroke {
  KeyCode kc = 0;
  unsigned mods = 0;
};

// The level a key of type `t` gives with the modifiers `mods` in effect.
int level_of(const XkbKeyTypeRec& t, unsigned mods) {
  const unsigned m = mods & t.mods.mask;
  for (int i = 0; i < t.map_count; ++i)
    if (t.map[i].active && t.map[i].mods.mask == m) return t.map[i].level;
  return 0;
}

enum class Ping { Answered, Gone, Unanswered };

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
    if (codes_loaded_) give_back();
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
    const KeySym sym = named_keysym(k);
    KeyCode kc = k.named == Key::Named::Char ? 0 : XKeysymToKeycode(d_, sym);
    if (!kc) {
      auto code = code_alone(sym);
      if (!code) return std::unexpected(code.error());
      kc = *code;
    }
    XTestFakeKeyEvent(d_, kc, press ? True : False, CurrentTime);
    auto r = sync();
    if (r) {
      pressed_unasked_ = true;
      track(held_keys_, kc, press);
      if (press) typed_with(kc, reader());
    }
    return r;
  }

  // Characters without a key of their own are typed a batch at a time: as
  // many as there are spare keycodes are mapped in one go, typed, and the
  // codes then serve the next batch once the application has read this
  // one. One character per mapping change (a look at the whole map, a
  // change, a wait for the application each time) made a few thousand
  // Chinese characters take longer than an action may.
  std::expected<void, std::string> type_text(std::u32string_view text, const std::stop_token& stop,
                                             TypingProgress& progress) override {
    load_layout();
    const Window ack = reader();
    behind_ = ack && (left_behind_ == ack || std::any_of(ours_.begin(), ours_.end(), [&](const OurCode& c) {
                        return c.unread && c.reader == ack;
                      }));
    // Whether the whole text can be typed is settled before a key is
    // pressed: half a text typed is worse than none, and a wrong character
    // worse still.
    auto plan = plan_for(text, ack);
    if (!plan) {
      // Codes whose keys another window may not have read yet are free
      // once it says it has (or is gone).
      std::vector<Window> others;
      for (auto& c : ours_)
        if (c.unread && c.reader != None && std::find(others.begin(), others.end(), c.reader) == others.end())
          others.push_back(c.reader);
      if (others.empty()) return std::unexpected(plan.error());
      for (Window w : others)
        if (ask(w, stop, std::nullopt) == Ping::Unanswered) return {};
      plan = plan_for(text, ack);
      if (!plan) return std::unexpected(plan.error());
    }
    std::size_t i = 0;
    for (auto& batch : plan->batches) {
      // An application behind with its keys may look up the keys typed
      // next in the map it fetched before this change, even on codes that
      // were empty: it is asked to catch up first.
      if (batch.ask_first || (behind_ && !batch.change.empty())) {
        progress.read = TypingProgress::Read::Awaited;
        Ping p = ask(ack, stop, std::nullopt);
        if (p == Ping::Unanswered) return {};  // only a stop ends this wait
        if (p == Ping::Gone) return std::unexpected("X 错误 " + std::to_string(t_x_error));
        progress.read = TypingProgress::Read::Yes;
      }
      if (!batch.change.empty()) {
        for (auto& [kc, sym] : batch.change) give(kc, sym);
        record(batch.change, ack);
        set_codes(batch.change);
        // The mapping change reaches every client before keys sent after it.
        if (auto r = sync(); !r) return r;
      }
      for (; i < batch.end; ++i) {
        if (stop.stop_requested()) return {};
        if (auto r = stroke(plan->strokes[i]); !r) return r;
        typed_with(plan->strokes[i].kc, ack);
        behind_ = ack != None;
        progress.read = TypingProgress::Read::NotAsked;
        ++progress.typed;
      }
    }
    // Asked here rather than when the connection closes, so that the
    // answer can say whether the text has arrived.
    if (ack && !text.empty()) {
      progress.read = TypingProgress::Read::Awaited;
      if (ask(ack, stop, kReadWait) == Ping::Answered) progress.read = TypingProgress::Read::Yes;
    }
    return {};
  }

 private:
  // Each batch after the first waits for the application to answer; this
  // many fit well within the longest an action may take, when it answers
  // at once.
  static constexpr std::size_t kMaxBatches = 250;

  // Characters typed with spare codes, a batch at a time: each batch first
  // gives codes their characters (`change`), after the application has said
  // it read the keys before when `ask_first`, then types up to `end`.
  struct Batch {
    std::size_t end = 0;
    bool ask_first = false;
    std::vector<std::pair<KeyCode, KeySym>> change;
  };
  struct Plan {
    std::vector<Stroke> strokes;  // one per character
    std::vector<Batch> batches;
  };

  // How `text` is typed, from the codes free now: a code that holds a
  // character whose keys may be unread changes only after the reader has
  // said it read them, and one whose reader cannot say (or is not the
  // window typed to) not at all. Empty codes are taken before ours, ours in
  // the order they were last given a character.
  std::expected<Plan, std::string> plan_for(std::u32string_view text, Window ack) {
    struct Slot {
      KeyCode kc;
      KeySym holds;
      bool used;     // typed with since the application last said it read its keys
      bool blocked;  // holds keys another window may not have read
    };
    std::vector<Slot> slots;
    for (KeyCode kc : empty_) slots.push_back({kc, NoSymbol, false, false});
    for (auto& c : ours_)
      slots.push_back({c.kc, c.sym, c.unread && c.reader == ack, c.unread && c.reader != ack});
    const auto usable = std::count_if(slots.begin(), slots.end(), [](const Slot& s) { return !s.blocked; });
    const std::size_t most = ack ? kMaxBatches : 1;
    auto refused = [&]() -> std::unexpected<std::string> {
      if (usable == 0) return std::unexpected(std::string("没有空闲的键码可以输入这个字符"));
      return std::unexpected("这段文字里键盘上没有的字太多，一次最多输入约 " +
                             std::to_string(most * static_cast<std::size_t>(usable)) + " 个这样的字，请分几次输入");
    };
    auto free_slot = [&] {
      return std::find_if(slots.begin(), slots.end(), [](const Slot& s) { return !s.used && !s.blocked; });
    };
    Plan p;
    p.batches.emplace_back();
    std::size_t begin = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      Key k;
      k.ch = text[i];
      const KeySym sym = named_keysym(k);
      if (auto it = layout_.find(sym); it != layout_.end()) {
        p.strokes.push_back(it->second);
        continue;
      }
      auto slot = std::find_if(slots.begin(), slots.end(), [&](const Slot& s) { return s.holds == sym; });
      if (slot == slots.end()) {
        slot = free_slot();
        if (slot == slots.end()) {
          // A new batch, once the application has read the keys before it.
          if (!ack) return refused();
          if (begin != i) {
            p.batches.back().end = i;
            p.batches.emplace_back();
            begin = i;
          }
          p.batches.back().ask_first = true;
          if (p.batches.size() > most) return refused();
          for (auto& s : slots) s.used = false;
          slot = free_slot();
          if (slot == slots.end()) return refused();
        }
        slot->holds = sym;
        p.batches.back().change.emplace_back(slot->kc, sym);
      }
      slot->used = true;
      p.strokes.push_back({slot->kc, 0});
    }
    p.batches.back().end = text.size();
    return p;
  }

  // Presses and releases the key with its modifiers held.
  std::expected<void, std::string> stroke(const Stroke& s) {
    std::vector<KeyCode> mods;
    if (s.mods & ShiftMask) mods.push_back(shift_kc_);
    if (level3_mask_ && (s.mods & level3_mask_) == level3_mask_) mods.push_back(level3_kc_);
    for (KeyCode m : mods) XTestFakeKeyEvent(d_, m, True, CurrentTime);
    XTestFakeKeyEvent(d_, s.kc, True, CurrentTime);
    XTestFakeKeyEvent(d_, s.kc, False, CurrentTime);
    for (auto m = mods.rbegin(); m != mods.rend(); ++m) XTestFakeKeyEvent(d_, *m, False, CurrentTime);
    return sync();
  }

  // The code for `sym` pressed alone (in a combination): the layout's key
  // whose first symbol it is, else a spare code given it.
  std::expected<KeyCode, std::string> code_alone(KeySym sym) {
    load_codes();
    const KeyCode on_layout = XKeysymToKeycode(d_, sym);
    if (on_layout && XkbKeycodeToKeysym(d_, on_layout, 0, 0) == sym &&
        std::none_of(ours_.begin(), ours_.end(), [&](const OurCode& c) { return c.kc == on_layout; }))
      return on_layout;
    for (auto& c : ours_)
      if (c.sym == sym) return c.kc;
    KeyCode kc = empty_.empty() ? 0 : empty_.front();
    for (auto& c : ours_)
      if (!kc && !c.unread) kc = c.kc;
    if (!kc) return std::unexpected("没有空闲的键码可以输入这个字符");
    // The keys of the combination pressed before this one (its Ctrl) may
    // be what makes the application fetch its map for the first time, and
    // Xlib asks to hear of changes only once that fetch is done: a change
    // made meanwhile it never hears of, and it would read this code as
    // empty. It is asked to catch up first.
    if (const Window w = reader(); w && (pressed_unasked_ || left_behind_ == w) && ask(w, {}, kReadWait) == Ping::Gone)
      return std::unexpected("X 错误 " + std::to_string(t_x_error));
    give(kc, sym);
    const std::pair<KeyCode, KeySym> change[] = {{kc, sym}};
    record(change, reader());
    set_codes(change);
    if (auto r = sync(); !r) return std::unexpected(r.error());
    return kc;
  }

  // Counts spare code `kc` as holding the character `sym` alone (given it
  // by set_codes).
  void give(KeyCode kc, KeySym sym) {
    std::erase(empty_, kc);
    OurCode c{kc, sym};
    if (auto it = std::find_if(ours_.begin(), ours_.end(), [&](const OurCode& o) { return o.kc == kc; });
        it != ours_.end()) {
      c = *it;
      c.sym = sym;
      ours_.erase(it);
    }
    ours_.push_back(c);
  }

  // A key was typed with `kc`: when it is one of ours, its reader has yet to
  // read it.
  void typed_with(KeyCode kc, Window reader) {
    for (auto& c : ours_)
      if (c.kc == kc) {
        c.unread = true;
        c.reader = reader;
        unasked_ = true;
      }
  }

  // Asks the client of `w` whether it has read the keys sent before; what
  // it has read (or a window gone will never read) is no longer unread.
  Ping ask(Window w, const std::stop_token& stop, std::optional<std::chrono::milliseconds> limit) {
    unasked_ = false;
    Ping p = answered_ping(w, stop, limit);
    if (p != Ping::Unanswered) {
      for (auto& c : ours_)
        if (c.reader == w) c.unread = false;
      if (w == reader_) behind_ = pressed_unasked_ = false;
      if (w == left_behind_) left_behind_ = None;
    }
    return p;
  }

  // At the end of an action, the codes whose keys the application has read
  // go back to the layout empty; the others are left for a later action.
  void give_back() {
    if (unasked_) {
      std::vector<Window> readers;
      for (auto& c : ours_)
        if (c.unread && c.reader != None && std::find(readers.begin(), readers.end(), c.reader) == readers.end())
          readers.push_back(c.reader);
      const auto until = std::chrono::steady_clock::now() + kReadWait;
      for (Window w : readers)
        ask(w, {}, std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::max(until - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{})));
    }
    std::vector<OurCode> left;
    {
      ErrorsRecorded guard;
      std::vector<std::pair<KeyCode, KeySym>> emptied;
      for (auto& c : ours_) {
        if (c.unread) left.push_back(c);
        else emptied.emplace_back(c.kc, NoSymbol);
      }
      set_codes(emptied);
      XSync(d_, False);
    }
    const Window behind = behind_ ? reader_ : left_behind_;
    auto& l = left_mapped();
    std::lock_guard lk(l.mu);
    {
      // This connection's rows give way to the codes it leaves; the rows
      // of others stay.
      ErrorsRecorded guard;
      std::vector<Row> rows = take_rows();
      std::erase_if(rows, [&](const Row& r) { return holder_ && r.holder == holder_; });
      for (auto& c : left) rows.push_back({c, None});
      put_rows(rows);
      XSync(d_, False);
    }
    if (behind == None) l.behind.erase(display_);
    else l.behind[display_] = behind;
  }

  Atom left_codes_atom() { return XInternAtom(d_, "_SARVENIX_LEFT_KEYCODES", False); }

  // A row of the display's list: a code, the character we gave it, the
  // window that may not have read keys typed with it, and the window of
  // the connection holding it (None once an action left it).
  struct Row {
    OurCode code;
    Window holder = None;
  };

  // The display's list, taken off it in one request, so that no other
  // connection takes the same rows. An earlier version wrote rows of three
  // as INTEGER, without a holder.
  std::vector<Row> take_rows() {
    ErrorsRecorded guard;
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<Row> out;
    if (XGetWindowProperty(d_, DefaultRootWindow(d_), left_codes_atom(), 0, 1 << 20, True, AnyPropertyType, &type,
                           &format, &n, &after, &data) == Success &&
        data && format == 32) {
      const long* rows = reinterpret_cast<const long*>(data);
      const unsigned long width = type == XA_CARDINAL ? 4 : 3;
      for (unsigned long i = 0; i + width <= n; i += width)
        out.push_back({{KeyCode(rows[i] & 0xff), KeySym(rows[i + 1] & 0xffffffff), true,
                        Window(rows[i + 2] & 0xffffffff)},
                       width == 4 ? Window(rows[i + 3] & 0xffffffff) : None});
    }
    if (data) XFree(data);
    return out;
  }

  // Adds rows to the display's list; sent before whatever is asked next.
  void put_rows(const std::vector<Row>& add) {
    if (add.empty()) return;
    std::vector<long> data;
    for (auto& r : add) data.insert(data.end(), {long(r.code.kc), long(r.code.sym), long(r.code.reader), long(r.holder)});
    XChangeProperty(d_, DefaultRootWindow(d_), left_codes_atom(), XA_CARDINAL, 32, PropModeAppend,
                    reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
  }

  // Writes down that this connection gives the codes of `change` their
  // characters, keys typed with them to be read by `reader`: called before
  // the change itself is sent.
  void record(std::span<const std::pair<KeyCode, KeySym>> change, Window reader) {
    std::vector<Row> rows;
    for (auto [kc, sym] : change)
      if (sym != NoSymbol) rows.push_back({{kc, sym, true, reader}, holder()});
    put_rows(rows);
  }

  // A window that lives exactly as long as this connection: the server
  // removes it when the connection ends, however the program ended.
  Window holder() {
    if (!holder_)
      holder_ = XCreateWindow(d_, DefaultRootWindow(d_), -1, -1, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                              0, nullptr);
    return holder_;
  }

  // The window whose client takes the keys, looked up once per connection.
  Window reader() {
    if (!reader_known_) {
      reader_ = ping_window();
      reader_known_ = true;
    }
    return reader_;
  }

  // The empty codes of the layout, and the codes an earlier action left
  // with our characters, looked up once.
  void load_codes() {
    if (codes_loaded_) return;
    codes_loaded_ = true;
    auto& l = left_mapped();
    std::lock_guard lk(l.mu);
    if (auto it = l.behind.find(display_); it != l.behind.end()) {
      left_behind_ = it->second;
      l.behind.erase(it);
    }
    std::vector<Row> rows = take_rows();
    // Rows of a connection still open are its own.
    std::vector<Row> kept;
    std::erase_if(rows, [&](const Row& r) {
      const bool live = r.holder != None && window_exists(r.holder);
      if (live) kept.push_back(r);
      return live;
    });
    int per = 0;
    KeySym* map = XGetKeyboardMapping(d_, KeyCode(min_kc_), max_kc_ - min_kc_ + 1, &per);
    if (map) {
      auto slots = [&](int kc) { return std::span<const KeySym>(map + (kc - min_kc_) * per, std::size_t(per)); };
      for (int kc = max_kc_; kc >= min_kc_; --kc) {
        auto s = slots(kc);
        if (std::all_of(s.begin(), s.end(), [](KeySym x) { return x == NoSymbol; })) empty_.push_back(KeyCode(kc));
      }
      // A code still holding the character we gave it is ours again,
      // however the server repeats that character over the code's slots. A
      // code written down more than once (a run killed as it gave it
      // another character) is ours by the row of what it holds.
      for (const Row& r : rows) {
        OurCode c = r.code;
        if (c.kc < min_kc_ || c.kc > max_kc_ || per < 1) continue;
        auto s = slots(c.kc);
        if (s[0] != c.sym || !std::all_of(s.begin(), s.end(), [&](KeySym x) { return x == c.sym || x == NoSymbol; }))
          continue;
        // A program that cannot say whether it read its keys got them
        // before the last action's settle wait and screenshot.
        if (c.reader == None || !window_exists(c.reader)) c.unread = false;
        std::erase_if(ours_, [&](const OurCode& o) { return o.kc == c.kc; });
        ours_.push_back(c);
      }
      XFree(map);
    }
    // Written down again at once as this connection's, so that they are
    // not lost if this run is killed too.
    for (auto& c : ours_) kept.push_back({c, holder()});
    ErrorsRecorded guard;
    put_rows(kept);
    XFlush(d_);
  }

  // False once a window is gone: nobody is left to read its keys.
  bool window_exists(Window w) {
    ErrorsRecorded guard;
    XWindowAttributes wa{};
    return XGetWindowAttributes(d_, w, &wa) != 0;
  }

  // Where each character of the layout is, in the group in effect, with the
  // fewest modifiers (Shift, the third-level shift) that reach it given the
  // locked ones; our own codes are left out.
  void load_layout() {
    if (layout_loaded_) return;
    layout_loaded_ = true;
    load_codes();
    XkbDescPtr xkb = XkbGetMap(d_, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd);
    if (!xkb) return;
    XkbStateRec state{};
    XkbGetState(d_, XkbUseCoreKbd, &state);
    auto layout_key = [&](int kc) {
      return XkbKeyNumGroups(xkb, kc) > 0 &&
             std::none_of(ours_.begin(), ours_.end(), [&](const OurCode& c) { return c.kc == kc; });
    };
    for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
      if (!layout_key(kc)) continue;
      const KeySym first = XkbKeySymEntry(xkb, kc, 0, 0);
      const unsigned mods = xkb->map->modmap[kc];
      if (first == XK_Shift_L && (mods & ShiftMask) && !shift_kc_) shift_kc_ = KeyCode(kc);
      if (first == XK_ISO_Level3_Shift && mods && !level3_kc_) {
        level3_kc_ = KeyCode(kc);
        level3_mask_ = mods;
      }
    }
    std::vector<unsigned> held = {0};
    if (shift_kc_) held.push_back(ShiftMask);
    if (level3_kc_) held.push_back(level3_mask_);
    if (shift_kc_ && level3_kc_) held.push_back(ShiftMask | level3_mask_);
    for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
      if (!layout_key(kc)) continue;
      const int groups = XkbKeyNumGroups(xkb, kc);
      const int group = state.group % groups;
      const XkbKeyTypeRec& type = *XkbKeyKeyType(xkb, kc, group);
      for (int level = 0; level < XkbKeyGroupWidth(xkb, kc, group); ++level) {
        const KeySym sym = XkbKeySymEntry(xkb, kc, level, group);
        if (sym == NoSymbol) continue;
        // Layouts name many characters past Latin-1 with symbols of their
        // own (EuroSign, Cyrillic_a): they are found under their Unicode
        // symbol too, the one a text's character is looked up by.
        const std::uint32_t ucs = sym < 0x1000000 ? gdk_keyval_to_unicode(static_cast<guint>(sym)) : 0;
        for (unsigned m : held) {
          if (level_of(type, m | state.locked_mods) != level) continue;
          for (KeySym as : {sym, ucs >= 0x100 ? KeySym(0x1000000u | ucs) : NoSymbol}) {
            if (as == NoSymbol) continue;
            auto [it, fresh] = layout_.try_emplace(as, Stroke{KeyCode(kc), m});
            if (!fresh && std::popcount(m) < std::popcount(it->second.mods)) it->second = Stroke{KeyCode(kc), m};
          }
          break;
        }
      }
    }
    XkbFreeKeyboard(xkb, 0, True);
  }

  // Gives each spare code its character alone (NoSymbol: none), all in
  // one request over the range from the lowest to the highest: the keys
  // between are sent back as the server has them this moment, in XKB's own
  // terms, for the core protocol's form of a key does not carry its key
  // types back unchanged.
  void set_codes(std::span<const std::pair<KeyCode, KeySym>> change) {
    if (change.empty()) return;
    const auto [lo, hi] = std::minmax_element(change.begin(), change.end(),
                                              [](const auto& a, const auto& b) { return a.first < b.first; });
    const int first = lo->first, count = hi->first - lo->first + 1;
    XkbDescPtr xkb = XkbGetMap(d_, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (!xkb) {
      for (auto [kc, sym] : change) {
        KeySym syms[2] = {sym, sym};
        XChangeKeyboardMapping(d_, kc, 2, syms, 1);
      }
      return;
    }
    for (auto [kc, sym] : change) {
      int one_level = XkbOneLevelIndex;
      XkbMapChangesRec unused{};
      if (XkbChangeTypesOfKey(xkb, kc, sym == NoSymbol ? 0 : 1, XkbGroup1Mask, &one_level, &unused) == Success &&
          sym != NoSymbol)
        XkbKeySymsPtr(xkb, kc)[0] = sym;
    }
    XkbMapChangesRec range{};
    range.changed = XkbKeySymsMask;
    range.first_key_sym = KeyCode(first);
    range.num_key_syms = static_cast<unsigned char>(count);
    XkbChangeMap(d_, xkb, &range);
    XkbFreeKeyboard(xkb, 0, True);
  }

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
  // `limit` when given.
  Ping answered_ping(Window w, const std::stop_token& stop, std::optional<std::chrono::milliseconds> limit) {
    const Window root = DefaultRootWindow(d_);
    const Atom protocols = XInternAtom(d_, "WM_PROTOCOLS", False), ping = XInternAtom(d_, "_NET_WM_PING", False);
    if (!watching_root_) {
      // The answer is sent to the root window, to whoever watches its children.
      XWindowAttributes wa{};
      XGetWindowAttributes(d_, root, &wa);
      XSelectInput(d_, root, wa.your_event_mask | SubstructureNotifyMask);
      watching_root_ = true;
    }
    // Numbered apart from the window manager's own pings, which carry times
    // and leave the last two fields empty; an answer sends the whole
    // message back.
    PingIds& ids = ping_ids();
    const std::uint32_t n = ++ids.next;
    const long token = static_cast<long>(0x7f000000u | (n & 0xffffffu));
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = protocols;
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(ping);
    e.xclient.data.l[1] = token;
    e.xclient.data.l[2] = static_cast<long>(w);
    e.xclient.data.l[3] = static_cast<long>(ids.process);
    e.xclient.data.l[4] = static_cast<long>(n);
    XSendEvent(d_, w, False, NoEventMask, &e);
    if (!sync()) return Ping::Gone;
    auto field = [](const XEvent& got, int i) { return static_cast<std::uint32_t>(got.xclient.data.l[i]); };
    const auto until = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
    for (;;) {
      while (XPending(d_)) {
        XEvent got;
        XNextEvent(d_, &got);
        if (got.type == ClientMessage && got.xclient.message_type == protocols && got.xclient.format == 32 &&
            static_cast<Atom>(got.xclient.data.l[0]) == ping && field(got, 1) == field(e, 1) &&
            field(got, 2) == field(e, 2) && field(got, 3) == ids.process && field(got, 4) == n)
          return Ping::Answered;
      }
      if (stop.stop_requested() || (limit && std::chrono::steady_clock::now() >= until)) return Ping::Unanswered;
      // Looks at the stop (and the limit) a few times a second while waiting.
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      ::poll(&p, 1, 50);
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

  Display* d_;
  std::string display_;
  int min_kc_ = 8, max_kc_ = 255;
  bool watching_root_ = false;
  bool reader_known_ = false;
  Window reader_ = None;
  std::vector<KeyCode> held_keys_;
  std::vector<unsigned> held_buttons_;
  bool codes_loaded_ = false;
  std::vector<KeyCode> empty_;  // spare codes with nothing on them
  std::vector<OurCode> ours_;   // spare codes with one of our characters, last given one at the end
  bool unasked_ = false;        // keys typed with ours since the reader was last asked
  bool behind_ = false;         // keys typed since the reader last said it read them all
  bool pressed_unasked_ = false;  // keys pressed alone since the reader last said it read them all
  Window left_behind_ = None;   // the window an earlier action left so
  Window holder_ = None;        // see holder()
  bool layout_loaded_ = false;
  std::unordered_map<KeySym, Stroke> layout_;
  KeyCode shift_kc_ = 0, level3_kc_ = 0;
  unsigned level3_mask_ = 0;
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
