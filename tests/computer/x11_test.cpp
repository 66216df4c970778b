// Capture and synthetic input on a real X server (Xvfb at 1920×1080), with
// a logging client standing in for the application that receives the input.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "attach/image.hpp"
#include "computer/actions.hpp"
#include "support/private_bus.hpp"
#include "support/test_app.hpp"
#include "util/base64.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

using sx::test::ScopedEnv;
using sx::test::TempDir;
using sx::test::TestApp;

namespace {

// A child and the first line it printed, or why none came.
using Started = sx::test::FirstLine;

Started start_and_wait(const sx::ProcessSpec& how) { return sx::test::start_for_line(how, std::chrono::seconds(40)); }

// An X server at 1920×1080; its first line is its display number.
Started start_x_server() {
  // -displayfd picks a free display and tells us its number.
  return start_and_wait({.program = "Xvfb", .args = {"-displayfd", "1", "-screen", "0", "1920x1080x24", "-br",
                                                      "-nolisten", "tcp"}});
}

// Ends an X server so that its display is free again for anyone: asked
// first, it removes its socket and lock itself; one that has to be killed
// leaves them, and they are removed here (the lock names the server).
void end_x_server(Started& x) {
  x.child->terminate();
  if (!x.child->wait_for(std::chrono::seconds(10))) x.child->kill_and_wait();
  const std::string lock = "/tmp/.X" + x.first + "-lock";
  long owner = 0;
  std::ifstream(lock) >> owner;
  if (owner != x.child->pid()) return;
  std::error_code ec;
  std::filesystem::remove(lock, ec);
  std::filesystem::remove("/tmp/.X11-unix/X" + x.first, ec);
}

std::string utf8_of(const std::u32string& text);

class XScreen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (::access("/usr/bin/Xvfb", X_OK) != 0) return;
    auto s = start_x_server();
    if (!s.child || s.first.empty()) {
      xvfb_failed_ = "Xvfb: " + s.why;
      return;
    }
    xvfb_ = new Started(s);
    display_ = ":" + s.first;
  }
  static void TearDownTestSuite() {
    if (xvfb_) end_x_server(*xvfb_);
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    // Installed but unable to start is a failure, with its words.
    ASSERT_EQ(xvfb_failed_, "");
    if (!xvfb_) GTEST_SKIP() << "no Xvfb";
    env_ = std::make_unique<ScopedEnv>("DISPLAY", display_);
    sx::reset_screen_geometry();
    log_ = tmp_ / "log";
    start_logger({});
  }
  // A red window at (300, 150), 900 × 600, with the keyboard focus; `extra`
  // are the logger's further arguments (how late it reads, whether it
  // answers pings). Replaces the one running.
  void start_logger(std::vector<std::string> extra) {
    if (logger_.child) logger_.child->kill_and_wait();
    std::vector<std::string> args = {log_.string(), "300", "150", "900", "600", "ff0000"};
    args.insert(args.end(), extra.begin(), extra.end());
    logger_ = start_and_wait({.program = (sx::test::test_bin_dir() / "computer" / "x_logger").string(),
                              .args = args,
                              .env_set = {{"DISPLAY", display_}}});
    ASSERT_EQ(logger_.first, "ready") << logger_.why;
  }
  // Waits (bounded) for as many key presses that type a character (not
  // the modifiers held for them) in the log as `text` has, and checks each
  // is the character of `text` at its place (Enter types a CR).
  void expect_typed(const std::u32string& text) {
    std::vector<std::string> downs;
    for (int i = 0; i < 1500 && downs.size() < text.size(); ++i) {
      downs.clear();
      std::istringstream in(log_text());
      for (std::string l; std::getline(in, l);)
        if (l.rfind("key down", 0) == 0 && l.substr(l.rfind(' ') + 1) != "0") downs.push_back(l.substr(l.rfind(' ') + 1));
      if (downs.size() < text.size()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(downs.size(), text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
      char want[16];
      std::snprintf(want, sizeof want, "%x", static_cast<unsigned>(text[i]));
      ASSERT_EQ(downs[i], want) << "character " << i;
    }
  }
  void TearDown() override {
    if (logger_.child) logger_.child->kill_and_wait();
  }
  std::string log_text() {
    std::ifstream f(log_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // Waits (bounded) for the log to hold `n` lines.
  std::vector<std::string> log_lines(size_t n) {
    std::vector<std::string> out;
    for (int i = 0; i < 200; ++i) {
      out.clear();
      std::istringstream in(log_text());
      for (std::string l; std::getline(in, l);) out.push_back(l);
      if (out.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return out;
  }

  // The codes with no symbol on the server now.
  std::vector<KeyCode> empty_codes() {
    Display* d = XOpenDisplay(display_.c_str());
    EXPECT_TRUE(d);
    if (!d) return {};
    int lo = 0, hi = 0, per = 0;
    XDisplayKeycodes(d, &lo, &hi);
    KeySym* map = XGetKeyboardMapping(d, KeyCode(lo), hi - lo + 1, &per);
    std::vector<KeyCode> out;
    for (int kc = lo; map && kc <= hi; ++kc) {
      bool empty = true;
      for (int i = 0; i < per; ++i) empty = empty && map[(kc - lo) * per + i] == NoSymbol;
      if (empty) out.push_back(KeyCode(kc));
    }
    if (map) XFree(map);
    XCloseDisplay(d);
    return out;
  }
  // Types one character off the layout into an application that answers,
  // so that every code an earlier test left with a character goes back;
  // the log starts afresh.
  void codes_given_back() {
    std::filesystem::remove(log_);
    start_logger({});
    ASSERT_TRUE(sx::computer_action_job(ta.app, {{"action", "type"}, {"text", "ア"}},
                                        {sx::x11_input, sx::x11_screen_capture}, {}, fast));
    expect_typed(U"ア");
    std::filesystem::remove(log_);
    start_logger({});
  }
  std::expected<sx::ActionOutcome, std::string> type(const std::u32string& text) {
    sx::ComputerTiming t = fast;
    t.job_limit = sx::ComputerTiming{}.job_limit;
    return sx::computer_action_job(ta.app, {{"action", "type"}, {"text", utf8_of(text)}},
                                   {sx::x11_input, sx::x11_screen_capture}, {}, t);
  }

  static inline Started* xvfb_ = nullptr;
  static inline std::string xvfb_failed_;
  static inline std::string display_;
  std::unique_ptr<ScopedEnv> env_;
  TempDir tmp_;
  std::filesystem::path log_;
  Started logger_;
  TestApp ta;
  sx::ComputerTiming fast{std::chrono::milliseconds(0), std::chrono::milliseconds(0), std::chrono::milliseconds(50),
                          std::chrono::milliseconds(50), std::chrono::milliseconds(60), std::chrono::milliseconds(0),
                          std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
};

sx::Image decode_shot(const std::string& url) {
  const std::string prefix = "data:image/jpeg;base64,";
  auto bytes = sx::base64_decode(url.substr(prefix.size()));
  auto img = sx::decode_image(bytes ? *bytes : std::string());
  return img ? *img : sx::Image{};
}

std::array<int, 3> pixel(const sx::Image& img, unsigned x, unsigned y) {
  size_t i = (size_t(y) * img.width + x) * img.channels;
  return {img.u8[i], img.u8[i + 1], img.u8[i + 2]};
}

// `length` characters off the layout, `distinct` of them different.
std::u32string cjk(std::size_t distinct, std::size_t length) {
  std::u32string text;
  for (std::size_t i = 0; i < length; ++i) text += char32_t(0x4E00 + (i * 7) % distinct);
  return text;
}

std::string utf8_of(const std::u32string& text) {
  std::string out;
  for (char32_t c : text) sx::append_utf8(out, c);
  return out;
}

// Every spare code given a character of someone else's while it lives.
struct SpareCodesTaken {
  Display* d;
  std::vector<KeyCode> codes;
  SpareCodesTaken(const std::string& display, std::vector<KeyCode> spare)
      : d(XOpenDisplay(display.c_str())), codes(std::move(spare)) {
    for (std::size_t i = 0; d && i < codes.size(); ++i) {
      KeySym taken[2] = {KeySym(0x100E000 + i), KeySym(0x100E000 + i)};
      XChangeKeyboardMapping(d, codes[i], 2, taken, 1);
    }
    if (d) XSync(d, False);
  }
  ~SpareCodesTaken() {
    if (!d) return;
    for (KeyCode kc : codes) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      XChangeKeyboardMapping(d, kc, 2, none, 1);
    }
    XCloseDisplay(d);
  }
};

// An X client on the display that takes the notices of keyboard-map
// changes the core protocol gives every client.
struct MapChangeNotices {
  xcb_connection_t* c;
  explicit MapChangeNotices(const std::string& display) : c(xcb_connect(display.c_str(), nullptr)) {}
  ~MapChangeNotices() { xcb_disconnect(c); }
  // The codes (first, last) each notice of a change made since the last
  // call names: a change whose request the server handled before this
  // round trip has its notice in.
  std::vector<std::pair<int, int>> since() {
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    std::vector<std::pair<int, int>> out;
    while (xcb_generic_event_t* e = xcb_poll_for_queued_event(c)) {
      auto* m = reinterpret_cast<xcb_mapping_notify_event_t*>(e);
      if ((e->response_type & 0x7f) == XCB_MAPPING_NOTIFY && m->request == XCB_MAPPING_KEYBOARD)
        out.emplace_back(m->first_keycode, m->first_keycode + m->count - 1);
      std::free(e);
    }
    return out;
  }
};

// Runs setxkbmap on the display; true when it worked.
bool set_layout(const std::string& display, const std::string& layout) {
  return sx::run_process({.program = "setxkbmap", .args = {"-display", display, layout}}).ok();
}

}  // namespace

// A stand-in that cannot start is told at once, with how it ended and its
// own words, not after the whole wait for its first line.
TEST(XLogger, ThatCannotStartIsToldAtOnceWithItsWords) {
  TempDir t;
  struct Case {
    std::string log, display, said;
  } cases[] = {
      {(t / "missing" / "log").string(), ":0", "exited with status 2 before it printed a line; its standard error:\n"
                                               "x_logger: cannot open the log " + (t / "missing" / "log").string() +
                                               ": No such file or directory\n"},
      {(t / "log").string(), "", "exited with status 1 before it printed a line; its standard error:\n"
                                 "x_logger: cannot open display \"\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.said);
    const auto began = std::chrono::steady_clock::now();
    auto logger = start_and_wait({.program = (sx::test::test_bin_dir() / "computer" / "x_logger").string(),
                                  .args = {c.log, "300", "150", "900", "600", "ff0000"},
                                  .env_set = {{"DISPLAY", c.display}}});
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(10));
    EXPECT_EQ(logger.first, "");
    EXPECT_EQ(logger.why, "it " + c.said);
  }
}

// The suite's X server ends without leaving its socket or lock in /tmp,
// where another account could neither use that display nor remove them.
TEST(XServer, EndsLeavingTheDisplayFree) {
  if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "no Xvfb";
  auto x = start_x_server();
  ASSERT_TRUE(x.child) << x.why;
  ASSERT_FALSE(x.first.empty()) << x.why;
  const std::string socket = "/tmp/.X11-unix/X" + x.first, lock = "/tmp/.X" + x.first + "-lock";
  ASSERT_TRUE(std::filesystem::exists(socket));
  end_x_server(x);
  EXPECT_FALSE(std::filesystem::exists(socket));
  EXPECT_FALSE(std::filesystem::exists(lock));
}

TEST_F(XScreen, CaptureIsTheScreenAt1280Wide) {
  auto cap = sx::x11_screen_capture();
  auto mons = cap->monitors();
  ASSERT_TRUE(mons) << mons.error();
  ASSERT_FALSE(mons->empty());
  auto shot = sx::capture_screen(*cap);
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_EQ(shot->width, 1280u);
  EXPECT_EQ(shot->height, 720u);
  sx::Image img = decode_shot(shot->data_url);
  ASSERT_EQ(img.width, 1280u);
  ASSERT_EQ(img.height, 720u);
  // The red window's middle, and the black root elsewhere.
  auto red = pixel(img, 400, 200);
  EXPECT_GT(red[0], 200);
  EXPECT_LT(red[1], 60);
  EXPECT_LT(red[2], 60);
  auto black = pixel(img, 50, 600);
  EXPECT_LT(black[0] + black[1] + black[2], 40);
}

TEST_F(XScreen, ClickMovesThePointerThroughTheScreenshotScale) {
  auto cap = sx::x11_screen_capture();
  auto in = sx::x11_input();
  ASSERT_TRUE(sx::capture_screen(*cap));
  auto r = sx::run_computer_action(ta.app, {{"action", "click"}, {"x", 640}, {"y", 360}}, *in, *cap, fast);
  ASSERT_TRUE(r) << r.error();
  Display* d = XOpenDisplay(display_.c_str());
  ASSERT_TRUE(d);
  Window root, child;
  int rx = -1, ry = -1, wx, wy;
  unsigned mask;
  XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask);
  XCloseDisplay(d);
  EXPECT_EQ(rx, 960);
  EXPECT_EQ(ry, 540);
  auto lines = log_lines(2);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "button down 1 at 960,540");
  EXPECT_EQ(lines[1], "button up 1 at 960,540");
  // A scroll without an amount: three wheel-down clicks.
  ASSERT_TRUE(sx::run_computer_action(ta.app, {{"action", "scroll"}}, *in, *cap, fast));
  lines = log_lines(8);
  ASSERT_EQ(lines.size(), 8u);
  for (size_t i = 2; i < 8; ++i) EXPECT_EQ(lines[i].substr(0, 15), i % 2 ? "button up 5 at " : "button down 5 a");
}

TEST_F(XScreen, KeysCombinationsAndUnicodeTyping) {
  auto cap = sx::x11_screen_capture();
  auto in = sx::x11_input();
  auto r = sx::run_computer_action(ta.app, {{"action", "key"}, {"keys", "Ctrl + C"}}, *in, *cap, fast);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->message, "已按下 Ctrl + C");
  auto lines = log_lines(4);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].substr(0, 13), "key down ffe3");  // Control_L
  EXPECT_EQ(lines[1].substr(0, 26), "key down 63 state 4 char 6");  // c with Control held
  EXPECT_EQ(lines[2].substr(0, 11), "key up 63 s");
  EXPECT_EQ(lines[3].substr(0, 11), "key up ffe3");

  auto bad = sx::run_computer_action(ta.app, {{"action", "key"}, {"keys", "ctrl+foo"}}, *in, *cap, fast);
  EXPECT_EQ(bad.error(), "不认识的按键：foo");
  Display* d = XOpenDisplay(display_.c_str());
  ASSERT_TRUE(d);
  char keys[32];
  XQueryKeymap(d, keys);
  XCloseDisplay(d);
  for (char k : keys) EXPECT_EQ(k, 0) << "a key is still down";

  auto typed = sx::run_computer_action(ta.app, {{"action", "type"}, {"text", "你好A"}}, *in, *cap, fast);
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ(typed->message, "已输入 3 个字");
  // The capital is on the layout: typed with Shift held.
  lines = log_lines(12);
  ASSERT_EQ(lines.size(), 12u);
  std::vector<std::string> chars;
  for (size_t i = 4; i < lines.size(); ++i)
    if (lines[i].rfind("key down", 0) == 0) chars.push_back(lines[i].substr(9, lines[i].find(' ', 9) - 9));
  EXPECT_EQ(chars, (std::vector<std::string>{"1004f60", "100597d", "ffe1", "41"}));
}

// Text that is not on the keyboard layout (here four thousand different
// Chinese characters, the most one action takes) is typed whole and in
// order well within an action's time limit.
TEST_F(XScreen, ALongTextOffTheLayoutIsTypedWithinTheTimeLimit) {
  std::u32string text;
  for (char32_t c = 0x4E00; text.size() < 4000; ++c) text += c;
  const std::string utf8 = utf8_of(text);
  sx::ComputerTiming t = fast;
  t.job_limit = sx::ComputerTiming{}.job_limit;
  auto t0 = std::chrono::steady_clock::now();
  auto typed = sx::computer_action_job(ta.app, {{"action", "type"}, {"text", utf8}},
                                       {sx::x11_input, sx::x11_screen_capture}, {}, t);
  std::printf("4000 characters off the layout typed in %.2f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ(typed->message, "已输入 4000 个字");
  expect_typed(text);
}

// An application on a busy machine reads its keys late, and looks each up
// only then, in the keyboard map of that moment. Text off the layout still
// arrives as written: a code gets its next character only once the
// application has answered that it read the keys typed with it.
TEST_F(XScreen, TextOffTheLayoutArrivesAsWrittenInAnApplicationThatReadsLate) {
  start_logger({"300"});
  const std::u32string text = cjk(600, 1200);  // several batches of codes
  sx::ComputerTiming t = fast;
  t.job_limit = sx::ComputerTiming{}.job_limit;
  auto typed = sx::computer_action_job(ta.app, {{"action", "type"}, {"text", utf8_of(text)}},
                                       {sx::x11_input, sx::x11_screen_capture}, {}, t);
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ(typed->message, "已输入 1200 个字");
  expect_typed(text);
}

// An application that cannot say it has read its keys gets no code twice:
// what the spare codes hold at once is typed as written, however late it
// reads (the codes keep their characters after the action), and more is
// refused before a key is pressed.
TEST_F(XScreen, AnApplicationThatDoesNotAnswerGetsNoCodeTwice) {
  start_logger({"300", "noping"});
  sx::ComputerTiming t = fast;
  t.job_limit = sx::ComputerTiming{}.job_limit;
  auto many = sx::computer_action_job(ta.app, {{"action", "type"}, {"text", utf8_of(cjk(600, 600))}},
                                      {sx::x11_input, sx::x11_screen_capture}, {}, t);
  ASSERT_FALSE(many);
  const std::string refused = "操作失败：这段文字里键盘上没有的字太多，一次最多输入约 ";
  ASSERT_TRUE(many.error().starts_with(refused)) << many.error();
  EXPECT_EQ(log_text().find("key"), std::string::npos) << "a key was pressed";
  // As many different characters as the refusal names.
  const std::size_t spare = std::stoul(many.error().substr(refused.size()));
  ASSERT_GT(spare, 1u);
  const std::u32string text = cjk(spare, 200);
  for (int round = 0; round < 2; ++round) {
    auto typed = sx::computer_action_job(ta.app, {{"action", "type"}, {"text", utf8_of(text)}},
                                         {sx::x11_input, sx::x11_screen_capture}, {}, t);
    ASSERT_TRUE(typed) << typed.error();
    EXPECT_EQ(typed->message, "已输入 200 个字");
  }
  expect_typed(text + text);
}

// Typed by the test below as a later run of the program: the text of
// SX_LATER_RUN_TEXT, on the display of DISPLAY.
TEST(XLaterRun, Types) {
  const char* text = std::getenv("SX_LATER_RUN_TEXT");
  if (!text) GTEST_SKIP() << "run by SpareCodesComeBackAcrossActionsIntoAProgramThatDoesNotAnswer";
  TestApp ta;
  sx::ComputerTiming t;
  t.settle_typing = t.settle_other = std::chrono::milliseconds(0);
  auto typed = sx::computer_action_job(ta.app, {{"action", "type"}, {"text", text}},
                                       {sx::x11_input, sx::x11_screen_capture}, {}, t);
  ASSERT_TRUE(typed) << typed.error();
}

// Spare codes left with characters by an action into a program that cannot
// say it read them are ours again in the next action, also in a later run
// of the program (which only the X server outlives), however the server
// repeats a character over a code's slots: text after text of different
// characters goes in, and an action into a program that answers gives
// every code back empty.
TEST_F(XScreen, SpareCodesComeBackAcrossActionsIntoAProgramThatDoesNotAnswer) {
  codes_given_back();
  const std::size_t spare = empty_codes().size();
  ASSERT_GT(spare, 2u);
  for (bool later_run : {false, true}) {
    SCOPED_TRACE(later_run ? "each text in a run of its own" : "in this run");
    codes_given_back();
    start_logger({"0", "noping"});
    std::u32string all;
    for (std::size_t round = 0; round < 3; ++round) {
      std::u32string text;
      for (std::size_t i = 0; i < 2 * spare; ++i) text += char32_t(0x4E00 + round * spare + i % spare);
      if (later_run) {
        auto r = sx::run_process({.program = std::filesystem::read_symlink("/proc/self/exe").string(),
                                  .args = {"--gtest_filter=XLaterRun.Types"},
                                  .env_set = {{"SX_LATER_RUN_TEXT", utf8_of(text)}, {"DISPLAY", display_}}},
                                 {.timeout = std::chrono::seconds(60)});
        ASSERT_TRUE(r.ok()) << "round " << round << ": " << r.out << r.err;
      } else {
        auto typed = type(text);
        ASSERT_TRUE(typed) << "round " << round << ": " << typed.error();
        EXPECT_EQ(typed->message, "已输入 " + std::to_string(text.size()) + " 个字");
      }
      all += text;
      expect_typed(all);
    }
  }
  start_logger({});
  auto typed = type(U"ア");
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ(empty_codes().size(), spare);
}

// Every spare code taken by something else: capitals, signs and line ends
// are on the keyboard and go in with Shift held; a text that needs a spare
// code is refused before its first key.
TEST_F(XScreen, CapitalsAndSignsNeedNoSpareCode) {
  codes_given_back();
  SpareCodesTaken taken(display_, empty_codes());
  ASSERT_FALSE(taken.codes.empty());
  const std::u32string text = U"Hello, World! (A+B)*2 = \"Q?\" @#$%^&_~{}|<>: Zz\tEnd";
  auto typed = type(text);
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ(typed->message, "已输入 " + std::to_string(text.size()) + " 个字");
  expect_typed(text);
  EXPECT_TRUE(empty_codes().empty());

  for (const std::u32string& half : {std::u32string(U"abc你好世界"), std::u32string(U"中文")}) [&] {
    SCOPED_TRACE(utf8_of(half));
    auto refused = type(half);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "操作失败：没有空闲的键码可以输入这个字符");
  }();
  // Nothing of them arrived before the next text.
  ASSERT_TRUE(type(U"."));
  expect_typed(text + U".");
}

// A CR LF line end is one Enter; Tab, Backspace, Escape and Delete are
// typed as their keys, and the count is what was typed. Another control
// character is refused before a key is pressed.
TEST_F(XScreen, LineEndsAndControlKeys) {
  auto typed = type(U"one\r\ntwo\rthree\nfour\tfive\b\x1b\x7f.");
  ASSERT_TRUE(typed) << typed.error();
  const std::u32string keys = U"one\rtwo\rthree\rfour\tfive\b\x1b\x7f.";
  EXPECT_EQ(typed->message, "已输入 " + std::to_string(keys.size()) + " 个字");
  expect_typed(keys);
  // As the keys themselves, not as characters on spare codes.
  for (const char* sym : {"ff0d", "ff09", "ff08", "ff1b", "ffff"})
    EXPECT_NE(log_text().find(std::string("key down ") + sym + " "), std::string::npos) << sym;
  auto refused = type(U"a\x07" U"b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "文字里有无法输入的控制字符 U+0007，请去掉后再输入");
  expect_typed(keys);
}

// A program that reads each key late, typed into twice in a row: the
// second action's characters never take codes whose keys the program has
// still to read, whatever answers to earlier pings arrive meanwhile, and
// the first one says its text may still be arriving.
TEST_F(XScreen, TwoActionsInARowIntoAProgramThatReadsEachKeyLate) {
  codes_given_back();
  const std::size_t spare = empty_codes().size();
  ASSERT_GT(spare, 4u);
  // The first text takes two batches (a ping in between), or one: then
  // the late answer that comes while the next action waits is to the one
  // ping of the first action's connection, which a number counted per
  // connection would take for the answer to the next one's own first ping,
  // and tell a text the program is still reading as read.
  struct Case {
    std::size_t first_length, distinct;
    std::u32string second;
    bool second_unread;
  };
  for (const Case& c : {Case{30, spare - 3, U"低下上东左后长", false},
                        Case{25, spare, U"abcdefghijklmnopqrstuvwxyzabcd", true}}) [&] {
    SCOPED_TRACE(c.first_length);
    codes_given_back();
    start_logger({"120", "ping", "perkey"});
    std::u32string first;
    for (std::size_t i = 0; i < c.first_length; ++i) first += char32_t(0x5000 + i % c.distinct);
    auto one = type(first);
    ASSERT_TRUE(one) << one.error();
    EXPECT_EQ(one->message,
              "已输入 " + std::to_string(c.first_length) + " 个字，程序还没处理完，可能要过一会儿才全部显示");
    auto two = type(c.second);
    ASSERT_TRUE(two) << two.error();
    if (c.second_unread) {
      EXPECT_EQ(two->message,
                "已输入 " + std::to_string(c.second.size()) + " 个字，程序还没处理完，可能要过一会儿才全部显示");
    }
    expect_typed(first + c.second);
  }();
}

// A program whose answer to the last ping of one action comes only while
// the next action waits for the answer to its own: the late answer is not
// taken for the next one's, whose connection is a new one, and that action
// too says its text may still be arriving.
TEST_F(XScreen, AnEarlierActionsLateAnswerIsNotTheNextOnes) {
  codes_given_back();
  ASSERT_GT(empty_codes().size(), 2u);
  start_logger({"0", "late"});
  // One batch of codes, so that the first action pings only at its end;
  // then keys on the layout alone, so that the second pings only at its
  // end too (a ping before a change would wait for an answer it never gets).
  const std::u32string first = cjk(2, 6), second = U"abc";
  const std::string unread = " 个字，程序还没处理完，可能要过一会儿才全部显示";
  auto one = type(first);
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ(one->message, "已输入 6" + unread);
  auto two = type(second);
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ(two->message, "已输入 3" + unread);
  expect_typed(first + second);
}

// Each batch of characters off the layout gives the spare codes their
// characters in one change of the keyboard map, and one more change gives
// them back empty, each change named whole in every notice of it: Xlib
// forgets changes that reach it while it fetches the part another notice
// named, and then looks a key up as empty.
TEST_F(XScreen, EachBatchOfTextOffTheLayoutChangesTheKeyboardMapOnce) {
  // Open throughout, so that the server does not start afresh when a
  // logger goes, and then tell of its whole map anew at the first key.
  MapChangeNotices notices(display_);
  ASSERT_FALSE(xcb_connection_has_error(notices.c));
  codes_given_back();
  const std::vector<KeyCode> spare = empty_codes();
  ASSERT_GT(spare.size(), 1u);
  // How many notices one change gives is the server's affair (Xvfb gives
  // two: for the core keyboard, and again as that takes on the map of the
  // XTEST keyboard): taken from the one batch and its giving back.
  std::size_t per_change = 0;
  for (std::size_t batches : {1, 2, 3}) [&] {
    SCOPED_TRACE(batches);
    std::filesystem::remove(log_);
    start_logger({});
    // Every batch takes every spare code.
    std::u32string text;
    for (std::size_t i = 0; i < batches * spare.size(); ++i) text += char32_t(0x4E00 + i);
    notices.since();
    auto typed = type(text);
    ASSERT_TRUE(typed) << typed.error();
    EXPECT_EQ(typed->message, "已输入 " + std::to_string(text.size()) + " 个字");
    const auto named = notices.since();
    EXPECT_EQ(std::count_if(named.begin(), named.end(),
                            [&](auto r) { return r.first > spare.front() || r.second < spare.back(); }),
              0)
        << "notices that name only some of the codes";
    if (batches == 1) per_change = named.size() / 2;
    ASSERT_GT(per_change, 0u);
    EXPECT_EQ(named.size(), (batches + 1) * per_change);
    expect_typed(text);
  }();
}

// A layout with a third level (German): what sits there goes in with AltGr
// held, also a character the layout names by a symbol of its own (the euro
// sign), with no spare code left.
TEST_F(XScreen, ThirdLevelCharactersNeedNoSpareCode) {
  if (::access("/usr/bin/setxkbmap", X_OK) != 0) GTEST_SKIP() << "no setxkbmap";
  codes_given_back();
  ASSERT_TRUE(set_layout(display_, "de"));
  struct Back {
    std::string display;
    ~Back() { set_layout(display, "us"); }
  } back{display_};
  SpareCodesTaken taken(display_, empty_codes());
  const std::u32string text = U"@€{[]}\\~|µ Größe ÄÖÜ ß yz YZ";
  auto typed = type(text);
  ASSERT_TRUE(typed) << typed.error();
  expect_typed(text);
}

// A run killed as it types leaves every code it gave a character written
// down: a later run on the same display takes them back and types text off
// the layout again, and an action into a program that answers gives them
// all back empty.
TEST_F(XScreen, CodesOfARunKilledWhileTypingComeBack) {
  codes_given_back();
  const std::size_t spare = empty_codes().size();
  ASSERT_GT(spare, 2u);
  // A client for the whole test, as a desktop has: an X server whose last
  // client goes starts afresh, with every code empty.
  std::unique_ptr<Display, int (*)(Display*)> desktop(XOpenDisplay(display_.c_str()), XCloseDisplay);
  ASSERT_TRUE(desktop);
  start_logger({"10", "ping", "perkey"});
  std::u32string text;
  for (char32_t c = 0x6000; text.size() < 300; ++c) text += c;
  auto run = sx::Child::spawn({.program = std::filesystem::read_symlink("/proc/self/exe").string(),
                               .args = {"--gtest_filter=XLaterRun.Types"},
                               .env_set = {{"SX_LATER_RUN_TEXT", utf8_of(text)}, {"DISPLAY", display_}}},
                              nullptr, nullptr);
  ASSERT_TRUE(run);
  // Killed in the middle, a few batches in.
  std::size_t downs = 0;
  for (int i = 0; i < 1500 && downs < 2 * spare + 3; ++i) {
    std::istringstream in(log_text());
    downs = 0;
    for (std::string l; std::getline(in, l);) downs += l.rfind("key down", 0) == 0;
    if (downs < 2 * spare + 3) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  (*run)->kill_and_wait();
  ASSERT_GE(downs, 2 * spare + 3);
  ASSERT_LT(downs, text.size()) << "the run ended before it was killed";
  std::filesystem::remove(log_);
  start_logger({});
  const std::u32string again = cjk(spare, spare);
  auto typed = type(again);
  ASSERT_TRUE(typed) << typed.error();
  expect_typed(again);
  EXPECT_EQ(empty_codes().size(), spare);
}

// A combination names the symbol it presses: one the layout has only at a
// second level (with Shift) is pressed on a code of its own, not as the
// first-level symbol of its key. The plus sign is named as the last key
// after its "+" (the zoom-in a model asks for).
TEST_F(XScreen, ACombinationPressesTheSymbolItNames) {
  codes_given_back();
  auto cap = sx::x11_screen_capture();
  auto in = sx::x11_input();
  for (auto [keys, sym] : {std::pair{"ctrl+!", "21"}, std::pair{"ctrl+1", "31"}, std::pair{"ctrl+=", "3d"},
                           std::pair{"ctrl++", "2b"}}) [&] {
    SCOPED_TRACE(keys);
    std::filesystem::remove(log_);
    start_logger({});
    auto r = sx::run_computer_action(ta.app, {{"action", "key"}, {"keys", keys}}, *in, *cap, fast);
    ASSERT_TRUE(r) << r.error();
    auto lines = log_lines(4);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1].substr(0, lines[1].find(" char")), std::string("key down ") + sym + " state 4");
  }();
}

// Tk (tkinter tools, IDLE, gitk) answers no ping: action after action of
// different characters off the layout, as the Agent sends them (a
// screenshot, then text typed at a point), reach a real Tk text field
// each as written.
TEST_F(XScreen, TkGetsEveryCharacterOfActionsInARow) {
  codes_given_back();
  logger_.child->kill_and_wait();
  const auto keys = tmp_ / "tk_keys";
  auto tk = start_and_wait({.program = "python3",
                            .args = {(sx::test::source_dir() / "tests/computer/receivers/tk_keys.py").string(),
                                     keys.string(), "300", "150", "900", "600"},
                            .env_set = {{"DISPLAY", display_}}});
  ASSERT_EQ(tk.first, "ready") << tk.why;
  struct End {
    std::shared_ptr<sx::Child> c;
    ~End() { c->kill_and_wait(); }
  } end{tk.child};
  auto cap = sx::x11_screen_capture();
  ASSERT_TRUE(sx::capture_screen(*cap));
  const std::u32string pool = U"春夏秋冬东南西北山水火土花草树林红黄蓝白风云雨雪日月星辰江河湖海";
  std::u32string all;
  for (std::size_t action = 0; action < 15; ++action) {
    std::u32string text;
    for (std::size_t i = 0; i < 12; ++i) text += pool[(action * 5 + i * 7) % pool.size()];
    auto typed = sx::computer_action_job(ta.app, {{"action", "type"}, {"text", utf8_of(text)}, {"x", 600}, {"y", 400}},
                                         {sx::x11_input, sx::x11_screen_capture}, {}, sx::ComputerTiming{});
    ASSERT_TRUE(typed) << "action " << action << ": " << typed.error();
    EXPECT_EQ(typed->message, "已输入 12 个字");
    all += text;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  std::vector<std::string> got;
  for (int i = 0; i < 500 && got.size() < all.size(); ++i) {
    got.clear();
    std::ifstream in(keys);
    for (std::string l; std::getline(in, l);) got.push_back(l);
    if (got.size() < all.size()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(got.size(), all.size());
  std::size_t wrong = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    char want[16];
    std::snprintf(want, sizeof want, "%x", static_cast<unsigned>(all[i]));
    if (got[i].substr(got[i].rfind(' ') + 1) != want) {
      ++wrong;
      ADD_FAILURE() << "character " << i << " (action " << i / 12 << "): " << got[i] << ", want " << want;
    }
  }
  EXPECT_EQ(wrong, 0u);

}

// xterm answers no ping either: a long text of different characters off
// the layout, as many as there are spare codes, reaches the program in it
// byte for byte.
TEST_F(XScreen, XtermGetsTextOffTheLayoutAsWritten) {
  if (::access("/usr/bin/xterm", X_OK) != 0) GTEST_SKIP() << "no xterm";
  codes_given_back();
  const std::size_t spare = empty_codes().size();
  logger_.child->kill_and_wait();
  const auto got = tmp_ / "xterm_got", ready = tmp_ / "xterm_ready";
  auto xterm = sx::Child::spawn(
      {.program = "xterm",
       .args = {"-u8", "-geometry", "80x24+300+150", "-e", "sh", "-c",
                "stty raw -echo; : > \"$1\"; exec cat > \"$2\"", "sh", ready.string(), got.string()},
       .env_set = {{"DISPLAY", display_}, {"LC_ALL", "C.UTF-8"}}},
      nullptr, nullptr);
  ASSERT_TRUE(xterm);
  struct End {
    std::shared_ptr<sx::Child> c;
    ~End() { c->kill_and_wait(); }
  } end{*xterm};
  for (int i = 0; i < 1500 && !std::filesystem::exists(ready); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(std::filesystem::exists(ready));
  auto cap = sx::x11_screen_capture();
  ASSERT_TRUE(sx::capture_screen(*cap));
  const std::u32string text = cjk(spare, 200);
  sx::ComputerTiming t = fast;
  t.job_limit = sx::ComputerTiming{}.job_limit;
  auto t0 = std::chrono::steady_clock::now();
  auto typed = sx::computer_action_job(ta.app, {{"action", "type"}, {"text", utf8_of(text)}, {"x", 300}, {"y", 200}},
                                       {sx::x11_input, sx::x11_screen_capture}, {}, t);
  std::printf("200 characters off the layout typed into xterm in %.2f s\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ(typed->message, "已输入 200 个字");
  const std::string want = utf8_of(text);
  std::string have;
  for (int i = 0; i < 1500 && have.size() < want.size(); ++i) {
    std::ifstream f(got, std::ios::binary);
    have.assign(std::istreambuf_iterator<char>(f), {});
    if (have.size() < want.size()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(have, want);
}
