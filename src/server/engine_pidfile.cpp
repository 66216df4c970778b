#include "server/engine_pidfile.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "util/atomic_file.hpp"
#include "util/text.hpp"

namespace sx {
namespace fs = std::filesystem;

std::optional<ProcFacts> proc_facts(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // The command name in parentheses may hold spaces and parentheses itself.
  auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text->substr(close + 1));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  // From the state on: state is field 3, the parent 4, the start time 22.
  if (f.size() < 20) return std::nullopt;
  auto ppid = parse_u64(f[1]);
  auto start = parse_u64(f[19]);
  if (!ppid || !start) return std::nullopt;
  return ProcFacts{static_cast<pid_t>(*ppid), *start, f[0] == "Z" || f[0] == "X"};
}

void record_engine_pid(const fs::path& dir, pid_t pid) {
  auto facts = proc_facts(pid);
  if (!facts) return;
  WriteOptions wo;
  wo.mode = 0600;
  // The note matters only while this boot lasts (a crash of the program
  // leaves it in the page cache); forcing it to disk would hold the start
  // up behind a journal commit while the engine reads its model.
  wo.sync = false;
  (void)write_file_atomic(dir / kEnginePidFile,
                          std::to_string(pid) + " " + std::to_string(facts->start_time) + " " +
                              std::to_string(::getpid()) + "\n",
                          wo);
}

bool end_orphaned_engine(const fs::path& dir, std::chrono::milliseconds limit) {
  const fs::path file = dir / kEnginePidFile;
  auto text = read_file(file);
  if (!text) return false;
  std::istringstream in(*text);
  std::string a, b, c;
  in >> a >> b >> c;
  auto pid = parse_u64(a), start = parse_u64(b), parent = parse_u64(c);
  std::error_code ec;
  if (!pid || !start || !parent || *pid == 0 || *pid > 0x7fffffffull) {
    fs::remove(file, ec);
    return false;
  }
  const pid_t p = static_cast<pid_t>(*pid);
  auto facts = proc_facts(p);
  // Gone, or the id now names another process: nothing of ours to end.
  if (!facts || facts->zombie || facts->start_time != *start) {
    fs::remove(file, ec);
    return false;
  }
  // Still the child of the program that started it: that program runs and
  // owns it (another window of ours, or this very run).
  if (facts->ppid == static_cast<pid_t>(*parent)) return false;
  struct stat st {};
  if (::stat(("/proc/" + std::to_string(p)).c_str(), &st) != 0 || st.st_uid != ::getuid()) {
    fs::remove(file, ec);
    return false;
  }
  ::kill(p, SIGKILL);
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto now_facts = proc_facts(p);
    if (!now_facts || now_facts->zombie || now_facts->start_time != *start) break;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  fs::remove(file, ec);
  return true;
}

}  // namespace sx
