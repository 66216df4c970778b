#include "server/ready_wait.hpp"

#include <algorithm>
#include <fstream>
#include <string>

#include "server/start_failure.hpp"
#include "util/http.hpp"
#include "util/text.hpp"

namespace sx {
namespace {

using Clock = std::chrono::steady_clock;

// How long the wait lets the output readers finish the lines a dead child
// left in its pipes, so the diagnosis sees its last words.
constexpr std::chrono::milliseconds kDrainLimit{2000};

}  // namespace

std::uint64_t process_read_bytes(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::uint64_t storage = 0, any = 0;
  {
    std::ifstream f(proc + "/io");
    std::string line;
    while (std::getline(f, line)) {
      if (line.starts_with("read_bytes:")) storage = parse_u64(trim_ascii(line.substr(11))).value_or(0);
      if (line.starts_with("rchar:")) any = parse_u64(trim_ascii(line.substr(6))).value_or(0);
    }
  }
  // A model already in the page cache costs no storage reads, and a mapped
  // one no read calls either: what of the model files is resident in the
  // process's mappings counts too.
  std::uint64_t mapped = 0;
  {
    std::ifstream f(proc + "/smaps");
    std::string line;
    bool model = false;
    while (std::getline(f, line)) {
      if (line.starts_with("Rss:")) {
        if (model) {
          std::string v = trim_ascii(line.substr(4));
          if (v.ends_with("kB")) v = trim_ascii(v.substr(0, v.size() - 2));
          mapped += parse_u64(v).value_or(0) * 1024;
        }
        continue;
      }
      // A mapping's own line: its address range comes first.
      auto sp = line.find(' ');
      if (sp == std::string::npos || line.find('-') > sp) continue;
      model = to_lower_ascii(trim_ascii(line)).ends_with(".gguf");
    }
  }
  return std::max({storage, any, mapped});
}

std::expected<void, std::string> wait_until_ready(std::uint16_t port, bool use_fit, ServerSlot& slot,
                                                  ServerLog& log, const ReadyWaitOptions& opt,
                                                  std::stop_token stop) {
  HttpClientOptions co;
  co.connect_timeout = opt.request_timeout;
  co.total_timeout = opt.request_timeout;
  co.follow_redirects = false;
  co.no_proxy = true;
  auto client = HttpClient::create(co);
  if (!client) return std::unexpected(client.error());

  const auto start = Clock::now();
  // Our own handle of the child: when someone else reaps it and empties the
  // slot (a status snapshot), its exit code is still known here.
  std::shared_ptr<Child> own;
  std::string key;
  {
    std::lock_guard lk(slot.mu);
    if (slot.proc) {
      own = slot.proc->child;
      key = slot.proc->api_key;
    }
  }
  std::string seen_line;
  std::uint64_t seen_bytes = 0;
  auto last_progress = start;
  // The watchdog keeps the plain pace even while health is asked quickly:
  // reading a loading engine's memory map costs it time.
  auto watch_due = start;
  std::uint64_t seen_signals = 0;
  auto quick_until = start;

  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
  if (!key.empty()) req.headers.emplace_back("Authorization", "Bearer " + key);

  for (;;) {
    if (use_fit && Clock::now() >= watch_due) {
      bool marker = false;
      std::string newest;
      {
        std::lock_guard lk(log.mu);
        for (auto& l : log.lines)
          if (l.find("load_tensors") != std::string::npos) {
            marker = true;
            break;
          }
        if (!log.lines.empty()) newest = log.lines.back();
      }
      std::optional<pid_t> pid;
      {
        std::lock_guard lk(slot.mu);
        if (slot.proc && slot.proc->child) pid = slot.proc->child->pid();
      }
      std::uint64_t bytes = pid ? process_read_bytes(*pid) : 0;
      auto now = Clock::now();
      if (newest != seen_line || bytes > seen_bytes + opt.read_progress) {
        seen_line = newest;
        seen_bytes = bytes;
        last_progress = now;
      }
      if (!marker && now - last_progress > opt.stall_limit) return std::unexpected(kFitStall);
      watch_due = now + opt.pause;
    }

    bool gone = false;
    {
      std::lock_guard lk(slot.mu);
      if (!slot.proc || !slot.proc->child || slot.proc->child != own) {
        gone = true;
      } else if (own->try_wait()) {
        gone = true;
        slot.proc.reset();
      }
    }
    if (gone) {
      std::optional<int> code;
      int sig = 0;
      if (own) {
        // Reaped first, so a child a stop is still ending reports how it
        // ended rather than nothing.
        own->kill_and_wait(kDrainLimit);
        if (auto st = own->try_wait()) {
          code = exit_code_of(*st);
          sig = exit_signal_of(*st);
        }
      }
      return std::unexpected(exit_failure_text(log.copy(), code, sig));
    }

    long status = 0;
    HttpHandlers h;
    h.on_head = [&](const HttpResponseHead& head) {
      status = head.status;
      return false;  // the body is of no interest
    };
    h.cancelled = [&] { return stop.stop_requested(); };
    (void)client->stream(req, h);
    if (status >= 200 && status <= 299) {
      bool listens;
      {
        std::lock_guard lk(log.mu);
        listens = log.listening;
      }
      // Another program may have taken the port between its check and the
      // engine's bind, and answer for it: the answer counts only while our
      // engine runs and has said it listens. Otherwise the next pass finds
      // the engine gone, with its own words, or asks again.
      std::lock_guard lk(slot.mu);
      if (listens && own && slot.proc && slot.proc->child == own && !own->try_wait()) {
        slot.proc->ready = true;
        return {};
      }
    }

    if (Clock::now() - start > opt.budget) return std::unexpected(kLoadTimeout);

    // Sleep until the pause is over, or the engine's log gives a reason to
    // ask again sooner (a signal may have come before this wait began).
    const auto pause = Clock::now() < quick_until ? opt.quick_pause : opt.pause;
    bool signalled;
    {
      std::unique_lock lk(log.mu);
      signalled = log.signalled.wait_for(lk, stop, pause, [&] { return log.signals != seen_signals; });
      if (signalled) seen_signals = log.signals;
    }
    if (stop.stop_requested()) return std::unexpected("已取消");
    if (signalled) quick_until = Clock::now() + opt.quick_window;
  }
}

}  // namespace sx
