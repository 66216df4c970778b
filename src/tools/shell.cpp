#include "tools/shell.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "attach/text_decode.hpp"
#include "tools/tool_text.hpp"
#include "util/paths.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace sx {

namespace {

constexpr const char* kMountNote =
    "（注意：命令在自己的挂载空间里运行，mount 和 umount 只对本次运行的命令有效，不会改变这台电脑上的挂载）";

bool is_folder(const std::string& p) {
  struct stat st;
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The most one argument of a program may hold, its zero byte included
// (32 pages; with larger pages the arguments' total would bind first).
constexpr std::size_t kMaxArgument = 128 << 10;

}  // namespace

std::expected<std::string, std::string> run_shell_command(const std::string& command, std::uint64_t timeout_s,
                                                          const std::optional<std::string>& folder,
                                                          std::stop_token stop,
                                                          std::chrono::steady_clock::time_point since) {
  const auto now = std::chrono::steady_clock::now();
  if (since == std::chrono::steady_clock::time_point{} || since > now) since = now;
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::seconds(std::min<std::uint64_t>(timeout_s, 86400)) - (now - since));
  if (stop.stop_requested()) return std::unexpected("已取消");
  if (limit.count() <= 0) return std::unexpected("工具运行超时");
  static_assert(kMaxSpaceRequest == std::size_t{64} << 20, "the refusal below names the bound");
  if (command.size() > kMaxSpaceRequest)
    return std::unexpected("无法执行命令：命令超过了 64 MiB 的上限；请把内容分几次写进文件，再用较短的命令处理");
  ProcessSpec how;
  how.program = "sh";
  if (command.size() < kMaxArgument) {
    how.args = {"-c", command};
  } else {
    // Too long for one argument (a file written through a here-document):
    // the shell reads it from its standard input to the end, which leaves
    // that input ended, as every command finds it, and runs it as "sh -c"
    // would, with the same $0, arguments and exit status.
    how.args = {"-c", "eval \"$(cat || echo exit 127)\""};
    how.stdin_data = command;
  }
  // Nothing the model started may outlive the program: the command runs in
  // the process space all commands share, which ends with the program
  // (where the machine allows none, under the same first process, which
  // ends all the commands leave; without that, the watcher ends its group).
  // Sharing it, a later command can stop what an earlier one started.
  how.die_with_parent = true;
  how.space = ProcessSpace::Commands;
  // The user's own environment, unchanged: nothing of ours is added to it.
  if (folder && is_folder(*folder)) how.cwd = *folder;
  else if (std::string home = home_dir(); is_folder(home)) how.cwd = home;
  RunOptions opt;
  opt.timeout = limit;
  // A command that stopped itself (kill -STOP $$) would hold the call to
  // its time limit: nothing of ours continues it.
  opt.end_when_stopped = true;
  // The process module runs the child in a process group of its own (the
  // time-out kills all of it), gives it an empty standard input and stops
  // waiting shortly after the shell itself ends, so a process left running
  // in the background cannot hold the call.
  // What a mount or umount did is nowhere in the command's output: it
  // answers 0, and no one outside the commands' own mount space sees the
  // change. So the answer says so where their mounts changed meanwhile.
  const CommandsMountWatch mounts;
  RunResult r = run_process(how, opt, stop);
  if (!r.started) {
    std::string why = r.start_error;
    if (why.starts_with("sh: ")) why.erase(0, 4);
    return std::unexpected("无法执行命令：" + why);
  }
  std::string out;
  if (r.cancelled) return std::unexpected("已取消");
  if (r.timed_out) out += "（超过 " + std::to_string(timeout_s) + " 秒，已强制结束）\n";
  if (r.stopped) out += "（命令让自己停了下来，已强制结束）\n";
  out += "退出码：" + (r.exit_code >= 0 && !r.timed_out && !r.stopped ? std::to_string(r.exit_code) : std::string("未知"));
  // Ended by a signal (a kill of its own, or from another command), as sh
  // would name it; the time-out's kill is told above.
  if (!r.timed_out && !r.stopped && r.term_signal) out += "（结束信号 " + signal_name(r.term_signal) + "）";
  out += "\n";
  // Output past the per-stream limit was dropped: the cut may split a
  // character, which must not decide the encoding of all that came before.
  const std::string so = r.out_cut ? decode_text_prefix(r.out) : decode_text_bytes(r.out);
  const std::string se = r.err_cut ? decode_text_prefix(r.err) : decode_text_bytes(r.err);
  const bool has_out = !is_blank(so), has_err = !is_blank(se);
  if (has_out) out += "输出：\n" + trim_end_unicode(so) + "\n";
  if (has_err) out += "错误输出：\n" + trim_end_unicode(se) + "\n";
  if (!has_out && !has_err) out += "（没有输出）";
  out = truncate_with_notice(out, 20000);
  if (mounts.changed()) out += std::string(out.ends_with('\n') ? "" : "\n") + kMountNote;
  return out;
}

std::expected<std::string, std::string> exec_run_command(const std::string& ws, const std::string& command,
                                                         std::uint64_t timeout_s, std::stop_token stop,
                                                         std::chrono::steady_clock::time_point since) {
  std::uint64_t t = std::clamp<std::uint64_t>(timeout_s, 5, 600);
  return run_shell_command(command, t, trim_unicode(ws), stop, since);
}

}  // namespace sx
