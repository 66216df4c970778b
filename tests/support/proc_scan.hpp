#pragma once
// What still runs, as /proc tells it: a process or a whole process group;
// and how much memory this process holds.
// A zombie counts as gone: it no longer runs, and whoever inherited it
// reaps it.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "util/atomic_file.hpp"

namespace sx::test {

// The whole of a file under /proc, or nothing: a process that ends while it
// is read fails the read (ESRCH), which is no error here.
inline std::string read_proc_file(const std::filesystem::path& file) {
  auto text = sx::read_file(file);
  return text ? std::move(*text) : std::string();
}

// The state letter and process group of the process whose /proc folder is
// `dir`, from its stat line.
inline bool proc_stat(const std::filesystem::path& dir, char* state, long* pgrp) {
  const std::string name = dir.filename().string();
  if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) return false;
  const std::string stat = read_proc_file(dir / "stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream rest(stat.substr(close + 2));
  long ppid;
  return static_cast<bool>(rest >> *state >> ppid >> *pgrp);
}

// Whether `pid` names a live process.
inline bool process_alive(pid_t pid) {
  char state;
  long pgrp;
  return proc_stat("/proc/" + std::to_string(pid), &state, &pgrp) && state != 'Z';
}

// Whether a process of the group still runs.
inline bool live_in_group(pid_t group) {
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    char state;
    long pgrp;
    if (proc_stat(e.path(), &state, &pgrp) && pgrp == group && state != 'Z') return true;
  }
  return false;
}

// Waits (bounded) until `alive` says no more.
template <class F>
bool ends_within(F alive, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (alive()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Waits (bounded) until `pid` is gone.
inline bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
  return ends_within([pid] { return process_alive(pid); }, limit);
}

// Waits (bounded) until nothing of the group runs.
inline bool group_gone_within(pid_t group, std::chrono::milliseconds limit) {
  return ends_within([group] { return live_in_group(group); }, limit);
}

// The bytes of this process in memory now.
inline std::size_t resident_bytes() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

}  // namespace sx::test
