#include "computer/actions.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/dispatcher.hpp"
#include "computer/window.hpp"
#include "util/text.hpp"

namespace sx {

namespace {

// What one action may ask of the screen. More wheel steps than this scroll
// past anything the next screenshot could show (each step is a few lines),
// and a longer text is more than a screen holds: on a slow display either
// would keep the job going long after its command has answered.
constexpr std::int64_t kMaxScrollSteps = 100;
constexpr std::size_t kMaxTypeChars = 4000;
// A combination is what one hand or two hold down at once; a longer list is
// not a combination, and pressing it would keep every key down for as long
// as the list takes.
constexpr std::size_t kMaxComboKeys = 8;
// Longest text of the model's own that an answer repeats.
constexpr std::size_t kEchoChars = 40;

// The model's text as an answer repeats it: the start of a long one only.
std::string echo_text(const std::string& s) {
  std::string head = first_chars(s, kEchoChars);
  return head.size() < s.size() ? head + "…" : head;
}

const std::string kStopped = "已取消";

// Sleeps, but wakes at once on a stop request; false when stopped.
bool nap(std::chrono::milliseconds d, const std::stop_token& stop) {
  if (d.count() > 0) {
    std::mutex mu;
    std::unique_lock lk(mu);
    std::condition_variable_any().wait_for(lk, stop, d, [] { return false; });
  }
  return !stop.stop_requested();
}

std::u32string to_u32(const std::string& s) {
  std::u32string out;
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = s[i];
    char32_t cp;
    int n;
    if (c < 0x80) { cp = c; n = 1; }
    else if ((c >> 5) == 6) { cp = c & 0x1f; n = 2; }
    else if ((c >> 4) == 14) { cp = c & 0x0f; n = 3; }
    else { cp = c & 0x07; n = 4; }
    for (int k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
    out += cp;
    i += n;
  }
  return out;
}

std::string lower_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// The text as its keys are typed: a CR LF line end is one Enter, as a lone
// CR or LF is.
std::u32string keys_of_text(const std::u32string& text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == U'\r' && i + 1 < text.size() && text[i + 1] == U'\n') continue;
    out += text[i];
  }
  return out;
}

// Whether a character of a text has a key to type it: a control character
// only when it is one of the keys (Tab, Enter, Backspace, Escape, Delete);
// the others would be dropped by the program typed into.
bool has_key(char32_t c) {
  if (c == U'\t' || c == U'\n' || c == U'\r' || c == U'\b' || c == 0x1b || c == 0x7f) return true;
  return !(c < 0x20 || (c >= 0x7f && c < 0xa0));
}

// What a text whose every key was sent is told as: the count, and when the
// program was asked and has not yet said it read them, that they may still
// be arriving.
std::string typed_message(std::size_t count, bool unread) {
  std::string n = std::to_string(count);
  return unread ? "已输入 " + n + " 个字，程序还没处理完，可能要过一会儿才全部显示" : "已输入 " + n + " 个字";
}

// The action object as the model sent it, each key read with its kind.
struct Action {
  std::string name;
  std::optional<std::string> keys, text;
  std::optional<std::int64_t> amount;
  std::optional<double> x, y;
  // Filled by check_action.
  std::u32string chars;
  std::vector<Key> combo;
};

std::expected<Action, std::string> read_action(const nlohmann::json& obj) {
  Args a("computer_action", obj);
  Action act;
  act.name = a.str("action");
  act.keys = a.opt_str("keys");
  act.text = a.opt_str("text");
  act.amount = a.opt_i64("amount");
  if (!a.ok()) return std::unexpected(a.error());
  if (act.amount && (*act.amount < INT32_MIN || *act.amount > INT32_MAX))
    return std::unexpected("invalid args `amount` for command `computer_action`: out of range for i32");
  for (const char* k : {"x", "y"}) {
    auto it = obj.find(k);
    if (it == obj.end() || it->is_null()) continue;
    auto v = Args::as_f64(*it);
    if (!v) return std::unexpected(std::string("invalid args `") + k + "` for command `computer_action`: " + v.error());
    (k[0] == 'x' ? act.x : act.y) = *v;
  }
  return act;
}

std::expected<void, std::string> move_pointer_to(const Action& a, InputConn& in, const ComputerTiming& t,
                                                 const std::stop_token& stop) {
  if (!a.x) return std::unexpected("缺少 x 坐标");
  if (!a.y) return std::unexpected("缺少 y 坐标");
  auto g = last_screen_geometry();
  if (!g) return std::unexpected("请先截屏，再按截图里的坐标操作");
  double x = *a.x, y = *a.y;
  if (!(x >= 0) || !(y >= 0) || x > g->width || y > g->height)
    return std::unexpected("坐标 (" + plain_number(x) + ", " + plain_number(y) + ") 超出截图范围（" +
                           std::to_string(g->width) + "×" + std::to_string(g->height) + "）");
  std::int64_t sx = std::int64_t(g->x) + round_sat_i32(x * g->scale);
  std::int64_t sy = std::int64_t(g->y) + round_sat_i32(y * g->scale);
  // The edges are accepted, but the edge itself is one pixel past the
  // monitor: keep the pointer on the captured monitor's last pixel.
  if (g->captured_w > 0) sx = std::min(sx, std::int64_t(g->x) + g->captured_w - 1);
  if (g->captured_h > 0) sy = std::min(sy, std::int64_t(g->y) + g->captured_h - 1);
  if (sx < -32768 || sx > 32767 || sy < -32768 || sy > 32767)
    return std::unexpected("操作失败：坐标超出屏幕范围");
  if (auto r = in.move(std::int32_t(sx), std::int32_t(sy)); !r) return std::unexpected("操作失败：" + r.error());
  if (!nap(t.hover, stop)) return std::unexpected(kStopped);
  return {};
}

std::expected<void, std::string> click(InputConn& in, unsigned b) {
  if (auto r = in.button(b, true); !r) return std::unexpected("操作失败：" + r.error());
  if (auto r = in.button(b, false); !r) return std::unexpected("操作失败：" + r.error());
  return {};
}

// The keys of a combination, or why it is refused.
std::expected<std::vector<Key>, std::string> combo_keys(const std::string& keys) {
  static const std::string kTooMany = "按键太多：一次最多同时按 " + std::to_string(kMaxComboKeys) + " 个键";
  // A text far longer than any combination is refused before it is split.
  if (keys.size() > kMaxComboKeys * 64) return std::unexpected(kTooMany);
  auto names = split_key_combo(keys);
  if (!names) return std::unexpected(names.error());
  if (names->empty()) return std::unexpected("没有指定按键");
  if (names->size() > kMaxComboKeys) return std::unexpected(kTooMany);
  std::vector<Key> ks;
  for (auto& n : *names) {
    auto k = key_name_to_key(n);
    if (!k) return std::unexpected(k.error());
    ks.push_back(*k);
  }
  return ks;
}

std::expected<std::string, std::string> press_combo(const std::vector<Key>& ks, const std::string& keys, InputConn& in) {
  size_t down = 0;
  for (; down + 1 < ks.size(); ++down)
    if (auto r = in.key(ks[down], true); !r) return std::unexpected("操作失败：" + r.error());
  std::expected<void, std::string> last = in.key(ks.back(), true);
  if (last) last = in.key(ks.back(), false);
  for (size_t i = down; i-- > 0;) (void)in.key(ks[i], false);
  if (!last) return std::unexpected("操作失败：" + last.error());
  return "已按下 " + echo_text(keys);
}

bool is_known_action(const std::string& n) {
  for (const char* k : {"click", "left_click", "double_click", "right_click", "move", "type", "key", "scroll", "wait"})
    if (n == k) return true;
  return false;
}

// What the arguments alone refuse is refused before the window is hidden or
// the screen captured: nothing flickers and the model hears at once. Fills
// what the action needs of them (the characters to type, the keys).
std::expected<void, std::string> check_action(Action& a) {
  if (!is_known_action(a.name)) return std::unexpected("不支持的操作：" + echo_text(a.name));
  if (a.name == "type") {
    if (!a.text) return std::unexpected("缺少要输入的文字");
    // Refused whole rather than cut: half a text typed is worse than none.
    a.chars = keys_of_text(to_u32(*a.text));
    if (auto c = std::find_if(a.chars.begin(), a.chars.end(), [](char32_t c) { return !has_key(c); });
        c != a.chars.end()) {
      char code[16];
      std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(*c));
      return std::unexpected(std::string("文字里有无法输入的控制字符 ") + code + "，请去掉后再输入");
    }
    if (a.chars.size() > kMaxTypeChars)
      return std::unexpected("文字太长：一次最多输入 " + std::to_string(kMaxTypeChars) + " 个字，请分几次输入");
  }
  if (a.name == "key") {
    if (!a.keys) return std::unexpected("缺少按键");
    auto ks = combo_keys(*a.keys);
    if (!ks) return std::unexpected(ks.error());
    a.combo = std::move(*ks);
  }
  return {};
}

std::expected<std::string, std::string> perform(const Action& a, InputConn& in, const ComputerTiming& t,
                                                const std::stop_token& stop, ActionProgress& progress) {
  const std::string& n = a.name;
  auto move = [&] { return move_pointer_to(a, in, t, stop); };
  if (n == "click" || n == "left_click" || n == "double_click" || n == "right_click" || n == "move") {
    if (auto r = move(); !r) return std::unexpected(r.error());
    if (n == "move") return std::string("已移动鼠标");
    if (n == "right_click") {
      if (auto r = click(in, 3); !r) return std::unexpected(r.error());
      return std::string("已右键点击");
    }
    if (auto r = click(in, 1); !r) return std::unexpected(r.error());
    if (n != "double_click") return std::string("已点击");
    if (!nap(t.double_click_gap, stop)) return std::unexpected(kStopped);
    if (auto r = click(in, 1); !r) return std::unexpected(r.error());
    return std::string("已双击");
  }
  if (n == "type") {
    const std::u32string& chars = a.chars;
    if (a.x && a.y) {
      if (auto r = move(); !r) return std::unexpected(r.error());
      if (auto r = click(in, 1); !r) return std::unexpected(r.error());
      if (!nap(t.type_click_gap, stop)) return std::unexpected(kStopped);
    }
    progress.total = chars.size();
    auto r = in.type_text(chars, stop, progress.typing);
    if (!r) return std::unexpected("操作失败：" + r.error());
    if (stop.stop_requested()) return std::unexpected(kStopped);
    return typed_message(chars.size(), progress.typing.read == TypingProgress::Read::Awaited);
  }
  if (n == "key") return press_combo(a.combo, *a.keys, in);
  if (n == "scroll") {
    if (a.x && a.y)
      if (auto r = move(); !r) return std::unexpected(r.error());
    std::int64_t amount = a.amount.value_or(3);
    unsigned b = amount >= 0 ? 5 : 4;
    // Cut, not refused: the message says how far it went, and the model
    // looks at the screenshot and scrolls on.
    std::int64_t count = std::min(amount >= 0 ? amount : -amount, kMaxScrollSteps);
    for (std::int64_t i = 0; i < count; ++i) {
      if (stop.stop_requested()) return std::unexpected(kStopped);
      if (auto r = click(in, b); !r) return std::unexpected(r.error());
    }
    return std::string("已向") + (amount >= 0 ? "下" : "上") + "滚动 " + std::to_string(count) + " 格";
  }
  if (n == "wait") {
    if (!nap(t.wait_action, stop)) return std::unexpected(kStopped);
    return std::string("已等待 2 秒");
  }
  return std::unexpected("不支持的操作：" + echo_text(n));
}

}  // namespace

std::expected<void, std::string> InputConn::type_text(std::u32string_view text, const std::stop_token& stop,
                                                      TypingProgress& progress) {
  for (char32_t c : text) {
    if (stop.stop_requested()) return {};
    Key k;
    k.ch = c;
    auto r = key(k, true);
    if (r) r = key(k, false);
    if (!r) return r;
    ++progress.typed;
  }
  return {};
}

std::string plain_number(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::expected<std::vector<std::string>, std::string> split_key_combo(const std::string& keys) {
  std::vector<std::string> out;
  bool name_due = false;  // after a "+"
  size_t pos = 0;
  for (;;) {
    size_t e = keys.find('+', pos);
    std::string piece = trim_unicode(keys.substr(pos, e == std::string::npos ? std::string::npos : e - pos));
    if (piece.empty() && name_due) {
      if (e == std::string::npos) {
        if (out.empty()) return out;  // only plus signs and blanks: no key named at all
        return std::unexpected("按键组合不完整：“+”后面没有按键");
      }
      // The plus key, with whatever stands up to the next "+" (a name of
      // more than the sign is refused as a name).
      e = keys.find('+', e + 1);
      piece = trim_unicode(keys.substr(pos, e == std::string::npos ? std::string::npos : e - pos));
    }
    if (!piece.empty()) out.push_back(piece);
    if (e == std::string::npos) return out;
    pos = e + 1;
    name_due = true;
  }
}

std::expected<Key, std::string> key_name_to_key(const std::string& raw) {
  std::string n = lower_ascii(trim_unicode(raw));
  using N = Key::Named;
  static const std::pair<const char*, N> table[] = {
      {"ctrl", N::Control},  {"control", N::Control},  {"alt", N::Alt},         {"shift", N::Shift},
      {"win", N::Meta},      {"cmd", N::Meta},         {"meta", N::Meta},       {"super", N::Meta},
      {"windows", N::Meta},  {"enter", N::Return},     {"return", N::Return},   {"tab", N::Tab},
      {"esc", N::Escape},    {"escape", N::Escape},    {"space", N::Space},     {"backspace", N::Backspace},
      {"del", N::Delete},    {"delete", N::Delete},    {"home", N::Home},       {"end", N::End},
      {"pgup", N::PageUp},   {"pageup", N::PageUp},    {"pgdn", N::PageDown},   {"pagedown", N::PageDown},
      {"up", N::Up},         {"down", N::Down},        {"left", N::Left},       {"right", N::Right},
  };
  for (auto& [name, k] : table)
    if (n == name) return Key{k, 0, 0};
  if (n.size() >= 2 && n.size() <= 3 && n[0] == 'f') {
    int f = 0;
    auto r = std::from_chars(n.data() + 1, n.data() + n.size(), f);
    if (r.ec == std::errc() && r.ptr == n.data() + n.size() && f >= 1 && f <= 12 && n[1] != '0')
      return Key{N::F1, f, 0};
  }
  std::u32string u = to_u32(n);
  if (u.size() == 1) return Key{N::Char, 0, u[0]};
  return std::unexpected("不认识的按键：" + echo_text(n));
}

std::expected<ActionOutcome, std::string> run_computer_action(App& app, const nlohmann::json& obj,
                                                              InputFacility& input, ScreenCapture& cap,
                                                              const ComputerTiming& t, std::stop_token stop,
                                                              ActionProgress* progress) {
  ActionProgress own;
  ActionProgress& prog = progress ? *progress : own;
  auto act = read_action(obj);
  if (!act) return std::unexpected(act.error());
  if (auto ok = check_action(*act); !ok) return std::unexpected(ok.error());
  bool hidden = hide_main_window(app);
  if (hidden) nap(t.action_hide, stop);
  std::expected<std::string, std::string> outcome = std::unexpected(kStopped);
  if (!stop.stop_requested()) {
    auto conn = input.open();
    if (!conn) outcome = std::unexpected("无法控制键盘鼠标：" + conn.error());
    else outcome = perform(*act, **conn, t, stop, prog);
    // The connection closes here, releasing whatever it still holds.
  }
  // A stopped action is not looked at again: nobody waits for the picture.
  std::expected<ScreenShot, std::string> shot = std::unexpected(kStopped);
  if (nap(act->name == "key" || act->name == "type" ? t.settle_typing : t.settle_other, stop))
    shot = capture_screen(cap);
  if (hidden) restore_main_window(app);
  if (stop.stop_requested()) return std::unexpected(kStopped);
  if (!outcome) return std::unexpected(outcome.error());
  if (!shot) return std::unexpected(shot.error());
  return ActionOutcome{*outcome, std::move(*shot)};
}

std::expected<ActionOutcome, std::string> computer_action_job(App& app, const nlohmann::json& action,
                                                              ComputerFacilities make, std::stop_token stop,
                                                              const ComputerTiming& t) {
  auto halt = std::make_shared<std::stop_source>();
  auto progress = std::make_shared<ActionProgress>();
  auto job = app.rt.blocking([&app, action, make = std::move(make), t, tok = halt->get_token(), progress] {
    auto cap = make.capture();
    auto input = make.input();
    return run_computer_action(app, action, *input, *cap, t, tok, progress.get());
  });
  auto r = job.wait(stop, t.job_limit);
  if (r) return *r;
  // The job itself ends too: it lets go of the keyboard and the mouse and
  // shows the window again before the command answers.
  halt->request_stop();
  job.wait({}, t.stop_grace);
  std::string timed_out = "操作超时";
  const std::size_t total = progress->total, typed = progress->typing.typed;
  if (total > 0 && typed == total)
    // Every key went out: the text is typed, whatever came after it.
    timed_out = (progress->typing.read == TypingProgress::Read::Yes
                     ? "已输入 " + std::to_string(total) + " 个字"
                     : typed_message(total, true)) + "；操作超时，没有新的截图";
  else if (total > 0)
    timed_out += "：已输入 " + std::to_string(typed) + " 个字，共 " + std::to_string(total) + " 个";
  return std::unexpected(job_failure(job, stop, timed_out.c_str()));
}

std::expected<ScreenShot, std::string> computer_screenshot(App& app, ScreenCapture& cap, const ComputerTiming& t) {
  bool hidden = hide_main_window(app);
  if (!hidden) return capture_screen(cap);
  nap(t.screenshot_hide, {});
  auto shot = capture_screen(cap);
  restore_main_window(app);
  return shot;
}

}  // namespace sx
