/*
 * Turns the output of an engine that failed to start into a message for the user, and picks a
 * changed setup for another try. The message is a diagnosis, a blank line and the quoted log, with
 * launcher notes kept apart from what the engine itself wrote. The fallback choice takes such a
 * failure as plain text, splits it into lines again and looks for causes it can remove: automatic
 * fitting, speculative decoding or the vision file. It changes the attempt in place and says
 * whether a restart makes sense.
 */
#include "server/start_failure.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "app/settings_store.hpp"
#include "app/ui_iface.hpp"
#include "server/server_proc.hpp"
#include "util/text.hpp"

namespace sx {
namespace {

// Matches case exactly: callers lower-case the text first, so needles must be written in lower
// case.
bool contains_any(const std::string& hay, std::initializer_list<const char*> needles) {
  return std::ranges::any_of(needles, [&](const char* n) { return hay.find(n) != std::string::npos; });
}

bool is_launcher_line(const std::string& l) {
  return l.starts_with("[Sarvenix]") || l.starts_with("[启动器]");
}

void send_note(EventSink& events, const std::string& note) {
  events.emit("server-note", nlohmann::ordered_json(note));
}

// How many error lines from before the quoted tail are quoted with it: the
// cause stays in view when the engine wrote more after it.
constexpr size_t kEarlierErrors = 6;

// An empty text gives one empty line, and a closing LF gives an empty last one: "a\n" becomes "a"
// and "".
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  for (;;) {
    size_t nl = text.find('\n', from);
    out.push_back(text.substr(from, nl == std::string::npos ? std::string::npos : nl - from));
    if (nl == std::string::npos) break;
    from = nl + 1;
  }
  return out;
}

// Removes every occurrence of `what` from `text`.
void erase_all(std::string& text, const std::string& what) {
  // An empty string is found at position 0 forever and erasing it removes nothing, so the loop
  // would not end. This happens when the attempt has no mmproj.
  if (what.empty()) return;
  for (size_t at; (at = text.find(what)) != std::string::npos;) text.erase(at, what.size());
}

}  // namespace

bool is_engine_error_line(std::string_view line) {
  // The engine's own prefix: a time stamp of digits and dots, a space, the
  // level letter ("E" for errors), a space.
  size_t i = 0;
  while (i < line.size() && ((line[i] >= '0' && line[i] <= '9') || line[i] == '.')) ++i;
  // In "0.01.5 E text" the scan stops at index 6, where " E " follows. Without a stamp in front,
  // the letter proves nothing.
  if (i > 0 && line.substr(i).starts_with(" E ")) return true;
  std::string lower = to_lower_ascii(std::string(line));
  return contains_any(lower, {"error", "fail", "abort", "assert", "exception", "what():",
                              "terminate called", "invalid", "unknown", "unsupported",
                              "not supported", "out of memory", "device lost", "illegal memory"});
}

std::vector<std::string> engine_error_lines(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (!is_launcher_line(l) && is_engine_error_line(l)) out.push_back(l);
  return out;
}

// The first matching row wins, so the order matters: a log with both "out of memory" and "failed
// to load model" gets the memory diagnosis, not the advice to download again.
std::string start_failure_text(const std::string& log_text) {
  struct Row {
    std::initializer_list<const char*> patterns;
    const char* diagnosis;
  };
  static const Row rows[] = {
      {{"out of memory", "failed to allocate", "cudamalloc"},
       "显存或内存不够。试试把上下文调小，或换更小的量化。"},
      {{"unknown model architecture", "unknown architecture"},
       "当前引擎版本不支持这个模型架构，请在设置里更新引擎。"},
      {{"invalid argument", "unknown argument", "error: invalid"},
       "引擎不认识某个启动参数（llama.cpp 改过参数名）。请在设置里重新安装引擎，或把下方日志发给作者。"},
      {{"failed to load model", "error loading model"},
       "模型文件加载失败，可能下载不完整。删除后重新下载试试。"},
      {{"address already in use", "couldn't bind"}, "端口被占用，请在设置里换一个端口。"},
      {{"dll", "0xc0000135"}, "缺少运行库。N 卡请更新显卡驱动；也可以在设置里重新安装引擎。"},
  };
  std::string lower = to_lower_ascii(log_text);
  const char* diagnosis = "启动失败，详细原因见下方日志。";
  for (const Row& r : rows)
    if (contains_any(lower, r.patterns)) {
      diagnosis = r.diagnosis;
      break;
    }
  return std::string(diagnosis) + "\n\n" + log_text;
}

bool mentions_spec_decoding(const std::string& text) {
  return contains_any(to_lower_ascii(text),
                      {"speculative", "mtp", "nextn", "draft", "spec-type", "spec_type", "ngram"});
}

std::string exit_failure_text(const std::vector<std::string>& lines, std::optional<int> exit_code,
                              int signal) {
  // With 20 lines the tail starts at index 8 and holds the last 12; with 12 or fewer it is the
  // whole log.
  size_t from = lines.size() > 12 ? lines.size() - 12 : 0;
  std::string tail;
  for (size_t i = from; i < lines.size(); ++i) {
    if (i > from) tail += '\n';
    tail += lines[i];
  }
  // Checks the whole log, not just the tail. Launcher notes and blank lines do not count, or a
  // silent crash would pass for one with output.
  bool engine_output = std::ranges::any_of(lines, [](const std::string& l) {
    return !trim_unicode(l).empty() && !is_launcher_line(l);
  });
  if (engine_output) {
    // What the engine wrote after its error (a backtrace, its shutdown) may
    // push the cause out of the tail: its error lines from before are
    // quoted first.
    auto earlier = engine_error_lines({lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(from)});
    // Keeps the newest ones: of nine earlier errors, the first three go.
    if (earlier.size() > kEarlierErrors)
      earlier.erase(earlier.begin(), earlier.end() - static_cast<std::ptrdiff_t>(kEarlierErrors));
    std::string quoted;
    for (const auto& l : earlier) quoted += l + "\n";
    // The earlier errors take part in the diagnosis too, so a cause above the tail still selects
    // its row.
    return start_failure_text(quoted + tail);
  }
  // With no engine output there is nothing to match, so the text names the likely cause itself. A
  // process ended by a signal has no exit code, hence the signal is shown when there is one.
  return "ENGINE_CRASH|"
         "推理引擎刚启动就退出了，没有输出任何日志。最常见的原因是显卡驱动太旧，引擎初始化显卡（Vulkan / CUDA）时驱动崩溃——AMD RX 400 / 500 系列这类老显卡尤其常见。\n"
         "请先把显卡驱动更新到最新版再试；还不行可以改用 CPU 版引擎（不用显卡，速度慢一些，但能正常运行）。"
         + (signal ? "（结束信号 " + signal_name(signal) + "）" : "（退出码 " + exit_code_text(exit_code) + "）") +
         "\n\n" + tail;
}

// Each call applies at most one fallback, tested in this order, and returns true once `a` is
// changed. On false `a` is untouched.
bool choose_fallback(const std::string& failure, StartAttempt& a, const std::string& path,
                     AppState& st, EventSink& events) {
  if (failure == "FIT_STALL") {
    a.use_fit = false;
    {
      std::lock_guard lk(st.settings_mu);
      auto& nf = st.settings.no_fit;
      // A path already listed is neither added twice nor saved again. A failed save does not stop
      // the restart.
      if (std::find(nf.begin(), nf.end(), path) == nf.end()) {
        nf.push_back(path);
        (void)persist_settings(st.settings);
      }
    }
    send_note(events, "[启动器] 引擎自动分配显存超过 90 秒没有进展，已改用软件估算的分层方案重新启动");
    return true;
  }
  std::string lower = to_lower_ascii(failure);
  if (!a.speculative.empty()) {
    // Only what the engine reports as an error counts, and never the files'
    // own names: a folder called "…MTP…" or "…draft…" names no failure.
    std::string errors;
    for (auto& l : engine_error_lines(split_lines(failure))) {
      for (const std::string& p : {path, a.mmproj.value_or("")}) {
        // The full path must go before the bare file name: with the name erased first, the path
        // would no longer match and a folder called "draft" would stay in the line.
        erase_all(l, p);
        erase_all(l, utf8_lossy(std::filesystem::path(p).filename().string()));
      }
      errors += l + "\n";
    }
    bool named = mentions_spec_decoding(errors);
    // An MTP start that runs out of memory also drops the speed-up, even if no error names it.
    bool mtp_oom = a.speculative == "mtp" &&
                   contains_any(to_lower_ascii(errors), {"out of memory", "failed to allocate", "cudamalloc"});
    if (named || mtp_oom) {
      a.spec_wanted = false;
      // Set only when an error names speculative decoding; running out of memory alone turns it
      // off for this attempt without setting the flag.
      a.record_no_spec = named;
      send_note(events, "[启动器] 开启投机解码加速后启动失败，已自动关闭加速重新启动");
      return true;
    }
  }
  // Searches the whole failure text, unlike the check above, which reads error lines only.
  if (a.mmproj &&
      contains_any(lower, {"mismatch between text model", "failed to load multimodal", "wrong mmproj"})) {
    // The name is taken before the reset below empties `a.mmproj`, as the note still needs it.
    auto name = std::filesystem::path(*a.mmproj).filename();
    std::string file = utf8_lossy(name.string());
    a.mmproj.reset();
    a.vision_off = "mismatch";
    send_note(events, "[启动器] 看图组件 " + file + " 和这个模型不配套，已自动去掉，按纯文字模型重新启动（不能看图，对话正常）");
    return true;
  }
  return false;
}

}  // namespace sx
