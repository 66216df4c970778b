#pragma once
// An installed engine for the server tests: a folder named like a release,
// holding a "llama-server" script that starts the stand-in with the behaviour
// the test chose. Each fixture has its own path, so the help cache never
// carries one test's engine into another.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/ports.hpp"
#include "support/proc_scan.hpp"
#include "support/test_app.hpp"
#include "util/atomic_file.hpp"
#include "util/process.hpp"

namespace sx::test {

namespace fs = std::filesystem;

struct FakeEngine {
  TempDir tmp;
  fs::path dir = tmp / "llama-b10470-bin";
  fs::path path = dir / "llama-server";
  fs::path model = tmp / "my model.gguf";
  fs::path record = tmp / "record.bin";
  std::map<std::string, std::string> env;

  FakeEngine() {
    fs::create_directories(dir);
    EXPECT_TRUE(write_file_direct(model, std::string("GGUF\x03\0\0\0", 8)));
    env["FAKE_LLAMA_RECORD_FILE"] = record.string();
    env["FAKE_LLAMA_LOAD_MS"] = "50";
    write();
  }
  // Behaviour for the next start (written before it, never while it runs).
  void set(const std::string& k, const std::string& v) {
    env[k] = v;
    write();
  }
  // A file of exact bytes beside the engine, for the line options.
  std::string file(const std::string& name, const std::string& bytes) {
    auto p = tmp / name;
    EXPECT_TRUE(write_file_direct(p, bytes));
    return p.string();
  }
  void write() {
    std::string s = "#!/bin/sh\n";
    for (auto& [k, v] : env) s += "export " + k + "='" + v + "'\n";
    s += "exec '" + (test_bin_dir() / "server" / "llama-server").string() + "' \"$@\"\n";
    WriteOptions wo;
    wo.mode = 0755;
    EXPECT_TRUE(write_file_atomic(path, s, wo));
  }
  // What the engine was started with: its argv, then its switches and folder.
  std::vector<std::string> argv() const {
    auto t = read_file(record);
    if (!t) return {};
    std::vector<std::string> out;
    std::string cur;
    size_t i = 0;
    for (; i < t->size() && (*t)[i] != '\n'; ++i) {
      if ((*t)[i] == '\0') {
        out.push_back(cur);
        cur.clear();
      } else {
        cur += (*t)[i];
      }
    }
    return out;
  }
  std::string facts() const {
    auto t = read_file(record);
    if (!t) return {};
    auto nl = t->find('\n');
    return nl == std::string::npos ? std::string() : t->substr(nl + 1);
  }
  // Waits (bounded) until the engine wrote its start record.
  bool wait_record(std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (facts().find("STDIN_EOF=") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

// Live engines started for this model (zombies not counted).
inline int engines_running(const std::string& model) {
  int n = 0;
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    auto cmd = read_file(e.path() / "cmdline");
    auto stat = read_file(e.path() / "stat");
    if (!cmd || !stat || cmd->find(model) == std::string::npos) continue;
    auto rp = stat->rfind(')');
    if (rp != std::string::npos && rp + 2 < stat->size() && (*stat)[rp + 2] != 'Z') ++n;
  }
  return n;
}

// A process whose parent is gone, as an engine left by a killed program is:
// its id and the id of the shell that started it.
inline std::pair<pid_t, pid_t> start_orphan() {
  ProcessSpec how;
  how.program = "/bin/sh";
  how.args = {"-c", "sleep 30 </dev/null >/dev/null 2>&1 & echo $! $$"};
  auto run = run_process(how);
  int child = 0, shell = 0;
  std::sscanf(run.out.c_str(), "%d %d", &child, &shell);
  return {child, shell};
}

}  // namespace sx::test
