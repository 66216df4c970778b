// Screenshots and actions against stand-in capture and input facilities: the
// geometry, the coordinate rules, the key table and the window handling.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <thread>

#include "computer/actions.hpp"
#include "support/test_app.hpp"

using sx::test::TestApp;

namespace {

// A screen of monitors with flat colours; capture can be made to fail.
struct FakeCapture : sx::ScreenCapture {
  std::vector<sx::Monitor> mons;
  std::string list_error, capture_error;
  int captures = 0;
  std::expected<std::vector<sx::Monitor>, std::string> monitors() override {
    if (!list_error.empty()) return std::unexpected(list_error);
    return mons;
  }
  std::expected<sx::Image, std::string> capture(const sx::Monitor& m) override {
    ++captures;
    if (!capture_error.empty()) return std::unexpected(capture_error);
    sx::Image img = sx::Image::make(m.width, m.height, 4, sx::SampleType::U8);
    std::fill(img.u8.begin(), img.u8.end(), std::uint8_t(m.primary ? 200 : 50));
    return img;
  }
};

struct FakeConn : sx::InputConn {
  std::vector<std::string>& log;
  explicit FakeConn(std::vector<std::string>& l) : log(l) {}
  ~FakeConn() override { log.push_back("close"); }
  std::expected<void, std::string> move(std::int32_t x, std::int32_t y) override {
    log.push_back("move " + std::to_string(x) + "," + std::to_string(y));
    return {};
  }
  std::expected<void, std::string> button(unsigned b, bool press) override {
    log.push_back(std::string(press ? "down " : "up ") + "b" + std::to_string(b));
    return {};
  }
  std::expected<void, std::string> key(const sx::Key& k, bool press) override {
    std::string name = k.named == sx::Key::Named::Char ? "U+" + std::to_string(unsigned(k.ch))
                                                       : "K" + std::to_string(int(k.named)) + "." + std::to_string(k.f);
    log.push_back(std::string(press ? "down " : "up ") + name);
    return {};
  }
};

struct FakeInput : sx::InputFacility {
  std::vector<std::string> log;
  std::string open_error;
  std::expected<std::unique_ptr<sx::InputConn>, std::string> open() override {
    if (!open_error.empty()) return std::unexpected(open_error);
    return std::make_unique<FakeConn>(log);
  }
};

// Input that takes its time, as a slow display does, and counts what it
// was asked to do; it refuses to go on past `refuse_after` steps.
struct SlowConn : sx::InputConn {
  std::atomic<long>& steps;
  std::atomic<bool>& closed;
  std::chrono::microseconds pace;
  long refuse_after;
  SlowConn(std::atomic<long>& s, std::atomic<bool>& c, std::chrono::microseconds p, long r)
      : steps(s), closed(c), pace(p), refuse_after(r) {}
  ~SlowConn() override { closed = true; }
  std::expected<void, std::string> step() {
    if (++steps > refuse_after) return std::unexpected("the test's bound was passed");
    std::this_thread::sleep_for(pace);
    return {};
  }
  std::expected<void, std::string> move(std::int32_t, std::int32_t) override { return step(); }
  std::expected<void, std::string> button(unsigned, bool) override { return step(); }
  std::expected<void, std::string> key(const sx::Key&, bool) override { return step(); }
};

// Facilities handed to a job that outlive it in the test.
struct ForwardInput : sx::InputFacility {
  sx::InputFacility& to;
  explicit ForwardInput(sx::InputFacility& t) : to(t) {}
  std::expected<std::unique_ptr<sx::InputConn>, std::string> open() override { return to.open(); }
};

struct ForwardCapture : sx::ScreenCapture {
  sx::ScreenCapture& to;
  explicit ForwardCapture(sx::ScreenCapture& t) : to(t) {}
  std::expected<std::vector<sx::Monitor>, std::string> monitors() override { return to.monitors(); }
  std::expected<sx::Image, std::string> capture(const sx::Monitor& m) override { return to.capture(m); }
};

struct SlowInput : sx::InputFacility {
  std::atomic<long> steps{0};
  std::atomic<bool> closed{false};
  std::chrono::microseconds pace{0};
  long refuse_after = 100000;
  std::expected<std::unique_ptr<sx::InputConn>, std::string> open() override {
    return std::make_unique<SlowConn>(steps, closed, pace, refuse_after);
  }
};

constexpr sx::ComputerTiming kFast{std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                                   std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                                   std::chrono::milliseconds(0), std::chrono::milliseconds(0),
                                   std::chrono::milliseconds(0), std::chrono::milliseconds(0)};

struct Computer : ::testing::Test {
  TestApp ta;
  FakeCapture cap;
  FakeInput in;
  void SetUp() override {
    sx::reset_screen_geometry();
    cap.mons = {sx::Monitor{0, 0, 1920, 1080, true, "A"}};
  }
  std::expected<sx::ActionOutcome, std::string> act(nlohmann::json a) {
    in.log.clear();
    return sx::run_computer_action(ta.app, a, in, cap, kFast);
  }
  void shoot() { ASSERT_TRUE(sx::computer_screenshot(ta.app, cap, kFast)); }
};

}  // namespace

TEST(ScreenGeometry, ReportedSizeAndScale) {
  struct Case {
    std::uint32_t w, h;
    double scale;
    std::uint32_t rw, rh;
  } cases[] = {
      {1280, 800, 1.0, 1280, 800},  {3840, 2160, 3.0, 1280, 720}, {1366, 768, 1.0671875, 1280, 720},
      {1920, 1080, 1.5, 1280, 720}, {2560, 1440, 2.0, 1280, 720}, {5632, 781, 4.4, 1280, 177},
      {800, 1600, 1.25, 640, 1280},
  };
  for (auto& c : cases) {
    auto g = sx::shot_geometry(c.w, c.h, 0, 0);
    EXPECT_DOUBLE_EQ(g.scale, c.scale) << c.w << "x" << c.h;
    EXPECT_EQ(g.width, c.rw) << c.w << "x" << c.h;
    EXPECT_EQ(g.height, c.rh) << c.w << "x" << c.h;
  }
}

TEST_F(Computer, CapturePicksThePrimaryMonitorElseTheFirst) {
  cap.mons = {sx::Monitor{0, 0, 1280, 800, false, "A"}, sx::Monitor{1280, 0, 3840, 2160, true, "B"}};
  auto s = sx::capture_screen(cap);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->width, 1280u);
  EXPECT_EQ(s->height, 720u);
  EXPECT_EQ(s->data_url.rfind("data:image/jpeg;base64,", 0), 0u);
  auto g = sx::last_screen_geometry();
  ASSERT_TRUE(g);
  EXPECT_EQ(g->x, 1280);
  EXPECT_DOUBLE_EQ(g->scale, 3.0);
  cap.mons[1].primary = false;
  ASSERT_TRUE(sx::capture_screen(cap));
  EXPECT_EQ(sx::last_screen_geometry()->x, 0);
  EXPECT_EQ(sx::last_screen_geometry()->width, 1280u);
}

TEST_F(Computer, CaptureFailuresKeepTheLastGeometry) {
  ASSERT_TRUE(sx::capture_screen(cap));
  cap.list_error = "no randr";
  EXPECT_EQ(sx::capture_screen(cap).error(), "无法截屏：no randr");
  cap.list_error.clear();
  cap.mons.clear();
  EXPECT_EQ(sx::capture_screen(cap).error(), "没有找到显示器");
  cap.mons = {sx::Monitor{100, 0, 800, 600, true, "C"}};
  cap.capture_error = "BadMatch";
  EXPECT_EQ(sx::capture_screen(cap).error(), "截屏失败：BadMatch");
  EXPECT_EQ(sx::last_screen_geometry()->width, 1280u);
  EXPECT_EQ(sx::last_screen_geometry()->x, 0);
}

TEST_F(Computer, ScreenshotHidesAVisibleWindowOnlyAndShowsItAgain) {
  ta.windows.state = sx::WindowCtl::MainWindowState{true, false};
  cap.capture_error = "gone";
  EXPECT_EQ(sx::computer_screenshot(ta.app, cap, kFast).error(), "截屏失败：gone");
  EXPECT_EQ(ta.windows.requests, (std::vector<std::string>{"hide", "show"}));
  ta.windows.requests.clear();
  cap.capture_error.clear();
  ta.windows.state = sx::WindowCtl::MainWindowState{true, true};  // minimised
  ASSERT_TRUE(sx::computer_screenshot(ta.app, cap, kFast));
  EXPECT_TRUE(ta.windows.requests.empty());
}

TEST_F(Computer, PointerMapsThroughTheLastScreenshot) {
  // Nothing seen yet: refused, but a screenshot is taken so the next works.
  auto first = act({{"action", "click"}, {"x", 10}, {"y", 10}});
  EXPECT_EQ(first.error(), "请先截屏，再按截图里的坐标操作");
  EXPECT_EQ(cap.captures, 1);
  auto r = act({{"action", "click"}, {"x", 640}, {"y", 360}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->message, "已点击");
  EXPECT_EQ(in.log, (std::vector<std::string>{"move 960,540", "down b1", "up b1", "close"}));
  cap.mons = {sx::Monitor{1920, 0, 1920, 1080, true, "B"}};
  shoot();
  ASSERT_TRUE(act({{"action", "move"}, {"x", 640}, {"y", 360}}));
  EXPECT_EQ(in.log.front(), "move 2880,540");
  // The far edges are accepted but stay on the monitor's last pixel.
  ASSERT_TRUE(act({{"action", "move"}, {"x", 1280}, {"y", 720}}));
  EXPECT_EQ(in.log.front(), "move 3839,1079");
  ASSERT_TRUE(act({{"action", "move"}, {"x", 0}, {"y", 0}}));
  EXPECT_EQ(in.log.front(), "move 1920,0");
  EXPECT_EQ(act({{"action", "click"}, {"x", 1280.5}, {"y", 0}}).error(), "坐标 (1280.5, 0) 超出截图范围（1280×720）");
  EXPECT_EQ(act({{"action", "click"}, {"x", -1}, {"y", 0}}).error(), "坐标 (-1, 0) 超出截图范围（1280×720）");
  EXPECT_EQ(act({{"action", "click"}, {"y", 3}}).error(), "缺少 x 坐标");
  EXPECT_EQ(act({{"action", "double_click"}, {"x", 3}}).error(), "缺少 y 坐标");
}

TEST_F(Computer, ActionTable) {
  shoot();
  struct Case {
    nlohmann::json action;
    std::string message;
    std::vector<std::string> log;
  } cases[] = {
      {{{"action", "right_click"}, {"x", 2}, {"y", 2}}, "已右键点击", {"move 3,3", "down b3", "up b3", "close"}},
      {{{"action", "double_click"}, {"x", 2}, {"y", 2}}, "已双击",
       {"move 3,3", "down b1", "up b1", "down b1", "up b1", "close"}},
      {{{"action", "scroll"}}, "已向下滚动 3 格", {"down b5", "up b5", "down b5", "up b5", "down b5", "up b5", "close"}},
      {{{"action", "scroll"}, {"amount", -2}, {"x", 2}}, "已向上滚动 2 格", {"down b4", "up b4", "down b4", "up b4", "close"}},
      {{{"action", "scroll"}, {"amount", 0}}, "已向下滚动 0 格", {"close"}},
      {{{"action", "type"}, {"text", "你好"}, {"x", 5}}, "已输入 2 个字",
       {"down U+20320", "up U+20320", "down U+22909", "up U+22909", "close"}},
      // A CR LF line end is one Enter, and counts as one.
      {{{"action", "type"}, {"text", "a\r\nb\r\x1b"}}, "已输入 5 个字",
       {"down U+97", "up U+97", "down U+10", "up U+10", "down U+98", "up U+98", "down U+13", "up U+13", "down U+27",
        "up U+27", "close"}},
      {{{"action", "type"}, {"text", "a"}, {"x", 2}, {"y", 2}}, "已输入 1 个字",
       {"move 3,3", "down b1", "up b1", "down U+97", "up U+97", "close"}},
      {{{"action", "key"}, {"keys", "Ctrl + C"}}, "已按下 Ctrl + C", {"down K1.0", "down U+99", "up U+99", "up K1.0", "close"}},
      {{{"action", "key"}, {"keys", "ctrl+shift+t"}}, "已按下 ctrl+shift+t",
       {"down K1.0", "down K3.0", "down U+116", "up U+116", "up K3.0", "up K1.0", "close"}},
      {{{"action", "key"}, {"keys", "F12"}}, "已按下 F12", {"down K19.12", "up K19.12", "close"}},
      // The plus key as the last of a combination, as zoom-in is asked for.
      {{{"action", "key"}, {"keys", "ctrl++"}}, "已按下 ctrl++", {"down K1.0", "down U+43", "up U+43", "up K1.0", "close"}},
      {{{"action", "key"}, {"keys", "ctrl+shift + +"}}, "已按下 ctrl+shift + +",
       {"down K1.0", "down K3.0", "down U+43", "up U+43", "up K3.0", "up K1.0", "close"}},
      {{{"action", "wait"}}, "已等待 2 秒", {"close"}},
  };
  for (auto& c : cases) [&] {
    SCOPED_TRACE(c.action.dump());
    auto r = act(c.action);
    ASSERT_TRUE(r) << c.action.dump() << ": " << r.error();
    EXPECT_EQ(r->message, c.message) << c.action.dump();
    EXPECT_EQ(in.log, c.log) << c.action.dump();
  }();
}

// An action its arguments alone refuse (an unknown key or action, a missing
// text, a combination or a text over its bound) answers before anything is
// done: no input opened, no window hidden, no screen captured.
TEST_F(Computer, ActionErrorsPressNothing) {
  shoot();
  ta.windows.state = sx::WindowCtl::MainWindowState{true, false};
  const int before = cap.captures;
  struct Case {
    nlohmann::json action;
    std::string error;
  } cases[] = {
      {{{"action", "key"}, {"keys", "ctrl+foo"}}, "不认识的按键：foo"},
      {{{"action", "key"}, {"keys", " + "}}, "没有指定按键"},
      // A "+" with no key after it: the rest pressed alone would be answered
      // as the combination.
      {{{"action", "key"}, {"keys", "ctrl+"}}, "按键组合不完整：“+”后面没有按键"},
      {{{"action", "key"}, {"keys", "ctrl+++ "}}, "按键组合不完整：“+”后面没有按键"},
      {{{"action", "key"}, {"keys", "ctrl++a"}}, "不认识的按键：+a"},
      {{{"action", "key"}}, "缺少按键"},
      {{{"action", "key"}, {"keys", "a+a+a+a+a+a+a+a+a"}}, "按键太多：一次最多同时按 8 个键"},
      {{{"action", "key"}, {"keys", std::string(2000000, 'a')}}, "按键太多：一次最多同时按 8 个键"},
      {{{"action", "type"}}, "缺少要输入的文字"},
      {{{"action", "type"}, {"text", std::string(4001, 'a')}, {"x", 1}, {"y", 1}},
       "文字太长：一次最多输入 4000 个字，请分几次输入"},
      {{{"action", "type"}, {"text", std::string(2000000, 'a')}}, "文字太长：一次最多输入 4000 个字，请分几次输入"},
      {{{"action", "type"}, {"text", "a\u0007b"}}, "文字里有无法输入的控制字符 U+0007，请去掉后再输入"},
      {{{"action", "type"}, {"text", "ab\r\n\u0085"}}, "文字里有无法输入的控制字符 U+0085，请去掉后再输入"},
      {{{"action", "drag"}}, "不支持的操作：drag"},
      {{{"action", "Click"}, {"x", 1}, {"y", 1}}, "不支持的操作：Click"},
  };
  for (auto& c : cases) [&] {
    SCOPED_TRACE(c.action.dump().substr(0, 80));
    auto r = act(c.action);
    ASSERT_FALSE(r) << c.action.dump().substr(0, 80);
    EXPECT_EQ(r.error(), c.error) << c.action.dump().substr(0, 80);
    EXPECT_TRUE(in.log.empty()) << c.action.dump().substr(0, 80);
  }();
  // Wrong kinds fail before anything is done too.
  for (auto bad : {nlohmann::json{{"action", "move"}, {"x", "1"}, {"y", 1}}, nlohmann::json{{"action", "scroll"}, {"amount", 1.5}},
                   nlohmann::json{{"keys", "a"}}}) {
    EXPECT_FALSE(act(bad)) << bad.dump();
  }
  EXPECT_EQ(cap.captures, before);
  EXPECT_TRUE(ta.windows.requests.empty());
  in.open_error = "no display";
  EXPECT_EQ(act({{"action", "wait"}}).error(), "无法控制键盘鼠标：no display");
  EXPECT_EQ(ta.windows.requests, (std::vector<std::string>{"hide", "show"}));
}

// What one action may ask is bounded by what a screen can use: a huge
// scroll is cut (the message says how far it went), a text longer than a
// screen holds is refused before a key is pressed.
TEST_F(Computer, ScrollAndTypeAreBounded) {
  shoot();
  SlowInput slow;
  auto r = sx::run_computer_action(ta.app, {{"action", "scroll"}, {"amount", 2147483647}}, slow, cap, kFast);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->message, "已向下滚动 100 格");
  EXPECT_EQ(slow.steps, 200);  // press and release of each wheel step
  slow.steps = 0;
  r = sx::run_computer_action(ta.app, {{"action", "scroll"}, {"amount", -2147483648LL}}, slow, cap, kFast);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->message, "已向上滚动 100 格");

  ta.windows.state = sx::WindowCtl::MainWindowState{true, false};
  auto typed = act({{"action", "type"}, {"text", std::string(4000, 'a')}});
  ASSERT_TRUE(typed) << typed.error();
  EXPECT_EQ(typed->message, "已输入 4000 个字");
  auto refused = act({{"action", "type"}, {"text", std::string(4001, 'a')}, {"x", 1}, {"y", 1}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "文字太长：一次最多输入 4000 个字，请分几次输入");
  EXPECT_TRUE(in.log.empty());
  EXPECT_EQ(ta.windows.requests.back(), "show");
}

// A combination is a few keys held at once: a long list is refused before
// a key goes down, whatever its length, and an answer repeats only the
// start of what the model sent.
TEST_F(Computer, KeyCombinationsAreBoundedAndEchoesCut) {
  shoot();
  std::string eight = "ctrl+alt+shift+win+a+b+c+d";
  auto r = act({{"action", "key"}, {"keys", eight}});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->message, "已按下 " + eight);
  std::string huge;
  for (int i = 0; i < 2000000; ++i) huge += i ? "+a" : "a";
  for (const std::string& keys : {eight + "+e", std::string("a+a+a+a+a+a+a+a+a"), huge}) [&] {
    SCOPED_TRACE("keys of " + std::to_string(keys.size()) + " bytes");
    auto refused = act({{"action", "key"}, {"keys", keys}});
    ASSERT_FALSE(refused) << keys.size();
    EXPECT_EQ(refused.error(), "按键太多：一次最多同时按 8 个键");
    EXPECT_TRUE(in.log.empty());
  }();
  // The bound on the text comes before it is split: past 512 bytes even a
  // combination of two keys padded with spaces is refused, at 512 it runs.
  for (std::size_t size : {512u, 513u}) [&] {
    SCOPED_TRACE("size = " + ::testing::PrintToString(size));
    std::string padded = "ctrl+" + std::string(size - 6, ' ') + "c";
    ASSERT_EQ(padded.size(), size);
    auto r2 = act({{"action", "key"}, {"keys", padded}});
    if (size == 512) {
      ASSERT_TRUE(r2) << r2.error();
      EXPECT_EQ(in.log.size(), 5u);  // two keys down and up, then the close
    } else {
      ASSERT_FALSE(r2);
      EXPECT_EQ(r2.error(), "按键太多：一次最多同时按 8 个键");
      EXPECT_TRUE(in.log.empty());
    }
  }();
  const std::string name(100000, 'x'), key_name(300, 'x');
  for (auto [action, prefix] : {std::pair{nlohmann::json{{"action", name}}, std::string("不支持的操作：")},
                                std::pair{nlohmann::json{{"action", "key"}, {"keys", "ctrl+" + key_name}}, std::string("不认识的按键：")}}) [&] {
    SCOPED_TRACE(action.dump().substr(0, 80));
    auto e = act(action);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), prefix + std::string(40, 'x') + "…");
  }();
}

// The command's time-out and the chat's stop end the action itself, not
// only the wait for it: no more input after the answer, the input released
// and the window back on the screen.
TEST_F(Computer, TimeOutAndStopEndTheJob) {
  shoot();
  sx::ComputerTiming t = kFast;
  // What the job would take to its end, and the grace a job that does not
  // end is given, lie far beyond the bound below.
  t.job_limit = std::chrono::milliseconds(300);
  t.stop_grace = std::chrono::seconds(120);
  struct Case {
    nlohmann::json action;
    bool stop;
    std::string error;
  } cases[] = {
      {{{"action", "type"}, {"text", std::string(3000, 'x')}}, false, "操作超时"},
      {{{"action", "type"}, {"text", std::string(3000, 'x')}}, true, "已取消"},
      {{{"action", "scroll"}, {"amount", 100}, {"x", 1}, {"y", 1}}, true, "已取消"},
      {{{"action", "wait"}}, true, "已取消"},
  };
  for (auto& c : cases) [&] {
    SCOPED_TRACE(c.action.dump());
    ta.windows.state = sx::WindowCtl::MainWindowState{true, false};
    ta.windows.requests.clear();
    auto slow = std::make_shared<SlowInput>();
    slow->pace = std::chrono::milliseconds(20);
    t.wait_action = std::chrono::seconds(300);
    std::stop_source stop;
    std::thread stopper;
    if (c.stop)
      stopper = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop.request_stop();
      });
    auto t0 = std::chrono::steady_clock::now();
    auto r = sx::computer_action_job(
        ta.app, c.action,
        {[slow] { return std::unique_ptr<sx::InputFacility>(new ForwardInput(*slow)); },
         [this] { return std::unique_ptr<sx::ScreenCapture>(new ForwardCapture(cap)); }},
        stop.get_token(), t);
    auto took = std::chrono::steady_clock::now() - t0;
    if (stopper.joinable()) stopper.join();
    ASSERT_FALSE(r) << c.action.dump();
    if (c.error == "操作超时" && c.action["action"] == "type") {
      // A text cut short says how much of it was typed.
      unsigned long typed = 0, total = 0;
      ASSERT_EQ(std::sscanf(r.error().c_str(), "操作超时：已输入 %lu 个字，共 %lu 个", &typed, &total), 2) << r.error();
      EXPECT_EQ(total, 3000u);
      EXPECT_GT(typed, 0u);
      long steps = slow->steps;
      EXPECT_TRUE(typed * 2 == static_cast<unsigned long>(steps) || typed * 2 + 1 == static_cast<unsigned long>(steps))
          << typed << " typed, " << steps << " key events";
    } else {
      EXPECT_EQ(r.error(), c.error) << c.action.dump();
    }
    EXPECT_LT(took, std::chrono::seconds(60)) << c.action.dump();
    // Ended, not left running: the connection is closed and nothing more
    // is typed or scrolled.
    EXPECT_TRUE(slow->closed) << c.action.dump();
    long steps = slow->steps;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(slow->steps, steps) << c.action.dump();
    EXPECT_LT(steps, 2000) << c.action.dump();
    EXPECT_EQ(ta.windows.requests, (std::vector<std::string>{"hide", "show"})) << c.action.dump();
  }();
}

// Input that sends every key of a text at once and then hears nothing from
// the application: it says so and returns, or waits for it until stopped.
struct UnreadConn : sx::InputConn {
  bool wait;
  explicit UnreadConn(bool w) : wait(w) {}
  std::expected<void, std::string> move(std::int32_t, std::int32_t) override { return {}; }
  std::expected<void, std::string> button(unsigned, bool) override { return {}; }
  std::expected<void, std::string> key(const sx::Key&, bool) override { return {}; }
  std::expected<void, std::string> type_text(std::u32string_view text, const std::stop_token& stop,
                                             sx::TypingProgress& progress) override {
    progress.typed = text.size();
    progress.read = sx::TypingProgress::Read::Awaited;
    while (wait && !stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return {};
  }
};

struct UnreadInput : sx::InputFacility {
  bool wait = false;
  std::expected<std::unique_ptr<sx::InputConn>, std::string> open() override {
    return std::make_unique<UnreadConn>(wait);
  }
};

// A text whose every key went out is told as typed, also when the action
// runs out of time afterwards; where the application has not said it read
// the keys, the answer says they may still be arriving.
TEST_F(Computer, AnswersOfATextWhoseEveryKeyWasSent) {
  shoot();
  UnreadInput unread;
  auto r = sx::run_computer_action(ta.app, {{"action", "type"}, {"text", "你好"}}, unread, cap, kFast);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->message, "已输入 2 个字，程序还没处理完，可能要过一会儿才全部显示");

  sx::ComputerTiming t = kFast;
  t.job_limit = std::chrono::milliseconds(200);
  auto waiting = std::make_shared<UnreadInput>();
  waiting->wait = true;
  auto late = sx::computer_action_job(
      ta.app, {{"action", "type"}, {"text", "200 个字"}},
      {[waiting] { return std::unique_ptr<sx::InputFacility>(new ForwardInput(*waiting)); },
       [this] { return std::unique_ptr<sx::ScreenCapture>(new ForwardCapture(cap)); }},
      {}, t);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "已输入 6 个字，程序还没处理完，可能要过一会儿才全部显示；操作超时，没有新的截图");
}

TEST(KeyNames, Table) {
  using N = sx::Key::Named;
  struct Case {
    const char* name;
    N named;
    int f;
    char32_t ch;
  } cases[] = {
      {"CTRL", N::Control, 0, 0},  {" control ", N::Control, 0, 0}, {"Win", N::Meta, 0, 0},   {"cmd", N::Meta, 0, 0},
      {"Return", N::Return, 0, 0}, {"esc", N::Escape, 0, 0},        {"PgDn", N::PageDown, 0, 0},
      {"f1", N::F1, 1, 0},         {"F10", N::F1, 10, 0},           {"A", N::Char, 0, U'a'},  {"é", N::Char, 0, U'é'},
      {"中", N::Char, 0, U'中'},
  };
  for (auto& c : cases) [&] {
    SCOPED_TRACE(c.name);
    auto k = sx::key_name_to_key(c.name);
    ASSERT_TRUE(k) << c.name;
    EXPECT_EQ(*k, (sx::Key{c.named, c.f, c.ch})) << c.name;
  }();
  for (const char* bad : {"f13", "f0", "foo", "ctrl c", ""}) EXPECT_FALSE(sx::key_name_to_key(bad)) << bad;
  EXPECT_EQ(sx::key_name_to_key(" FOO ").error(), "不认识的按键：foo");
  using Names = std::vector<std::string>;
  for (auto& [keys, names] : {std::pair{" Ctrl + c ", Names{"Ctrl", "c"}}, std::pair{"ctrl++", Names{"ctrl", "+"}},
                              std::pair{"ctrl+ + ", Names{"ctrl", "+"}}, std::pair{"++", Names{"+"}},
                              std::pair{"+c", Names{"c"}}, std::pair{" + ", Names{}}}) [&] {
    SCOPED_TRACE("keys = " + ::testing::PrintToString(keys));
    auto got = sx::split_key_combo(keys);
    ASSERT_TRUE(got) << keys << ": " << got.error();
    EXPECT_EQ(*got, names) << keys;
  }();
  EXPECT_FALSE(sx::split_key_combo(" ctrl ++ shift+"));
  EXPECT_EQ(sx::plain_number(1280.5), "1280.5");
  EXPECT_EQ(sx::plain_number(720.0), "720");
}
