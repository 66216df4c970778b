#pragma once
// A copy of the running test program that plays the program: it runs one
// helper test (which starts children as the program does and reports its
// watcher), and the calling test then ends it as a user or the system would.
// Processes are told apart by a tag in their command lines.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/proc_scan.hpp"
#include "support/test_app.hpp"
#include "util/group_watch.hpp"
#include "util/process.hpp"

namespace sx::test {

// The live processes whose command line holds `tag`.
inline std::vector<pid_t> tagged(const std::string& tag) {
  std::vector<pid_t> out;
  // Processes come and go while the folder is read: no error may end it.
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const auto& e = *it;
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmd = read_proc_file(e.path() / "cmdline");
    if (cmd.find(tag) != std::string::npos && process_alive(std::atoi(name.c_str())))
      out.push_back(std::atoi(name.c_str()));
  }
  return out;
}

// Waits (bounded) until `n` processes carry the tag.
inline bool all_started(const std::string& tag, std::size_t n,
                        std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return ends_within([&] { return tagged(tag).size() < n; }, limit);
}

// The process group (as this program numbers it) of the process carrying
// the tag; 0 when none does within the bound.
inline pid_t group_of_tagged(const std::string& tag, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  pid_t group = 0;
  ends_within(
      [&] {
        for (pid_t p : tagged(tag)) {
          char state;
          long pgrp;
          if (proc_stat("/proc/" + std::to_string(p), &state, &pgrp)) group = static_cast<pid_t>(pgrp);
        }
        return group == 0;
      },
      limit);
  return group;
}

inline void kill_tagged(const std::string& tag) {
  for (pid_t p : tagged(tag)) ::kill(p, SIGKILL);
}

// A tag no other test program running beside this one uses.
inline std::string fresh_tag() {
  static int n = 0;
  return std::to_string(::getpid()) + std::to_string(++n) + std::to_string(std::rand() % 1000);
}

// The helper test calls this in its loop: whether it has process spaces,
// then one line whenever its watcher changes.
[[noreturn]] inline void report_watcher_forever() {
  std::printf("SPACES %d\n", process_spaces_available() ? 1 : 0);
  pid_t told = -2;
  for (;;) {
    pid_t w = group_watcher_pid();
    if (w != told) {
      std::printf("WATCHER %d\n", static_cast<int>(w));
      std::fflush(stdout);
      told = w;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The stand-in for a system that refuses namespaces to every account: it
// runs the program it is given under that refusal.
inline std::string refuse_namespaces_path() { return (test_bin_dir() / "util" / "refuse_namespaces").string(); }

// This test program with sarvenix-cmdinit beside it, in a folder every
// account may enter. A checkout in a private folder (a home of mode 700, a
// fresh mktemp -d) keeps "nobody" from the build's own copy of cmdinit, and
// without it the program runs commands as it does where the file is
// missing; a user's own install is always within the user's reach.
inline std::string reachable_self() {
  namespace fs = std::filesystem;
  static const std::string path = [] {
    static TempDir place;
    fs::permissions(place.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    const fs::path self = fs::read_symlink("/proc/self/exe");
    for (const fs::path& from : {self, self.parent_path() / "sarvenix-cmdinit"}) {
      std::error_code ec;
      fs::create_hard_link(from, place / from.filename().string(), ec);
      if (ec) fs::copy_file(from, place / from.filename().string(), ec);
    }
    return (place / self.filename().string()).string();
  }();
  return path;
}

// How to run the test `filter` in a copy of this program: as the account
// "nobody" when `unprivileged` (only asked for as root), on a system that
// refuses namespaces when `no_namespaces`.
inline ProcessSpec test_copy(const std::string& filter, bool unprivileged, bool no_namespaces) {
  const std::string self =
      unprivileged ? reachable_self() : std::filesystem::read_symlink("/proc/self/exe").string();
  // Each of these runs the next in its own place: the first one's number
  // ends up the copy's.
  std::vector<std::string> cmd;
  if (no_namespaces) cmd.push_back(refuse_namespaces_path());
  if (unprivileged) cmd.insert(cmd.end(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  cmd.push_back(self);
  cmd.push_back("--gtest_filter=" + filter);
  ProcessSpec how{cmd.front(), {cmd.begin() + 1, cmd.end()}};
  // Its children start where it is; a private build folder is no such place.
  if (unprivileged) how.cwd = std::filesystem::path(self).parent_path().string();
  return how;
}

// The accounts a test runs as: this one, and "nobody" too when this is root.
inline std::vector<bool> test_accounts() {
  std::vector<bool> accounts = {false};
  if (::geteuid() == 0 && !find_in_path("setpriv", "/usr/bin:/bin").empty()) accounts.push_back(true);
  return accounts;
}

// Runs the test `name` again in copies of this program: as "nobody" when
// the tests run as root, and on a system that refuses namespaces (as this
// account and as nobody). The copy knows itself by SX_TEST_COPY.
inline void expect_passes_in_copies(const std::string& name) {
  TempDir shared;  // every account's home and temporary folder
  std::filesystem::permissions(shared.path(), std::filesystem::perms::all);
  for (bool no_namespaces : {false, true})
    for (bool nobody : test_accounts()) {
      if (!no_namespaces && !nobody) continue;  // this run itself
      ProcessSpec how = test_copy(name, nobody, no_namespaces);
      how.env_set = {{"SX_TEST_COPY", "1"}, {"HOME", shared.path().string()}, {"TMPDIR", shared.path().string()}};
      auto r = run_process(how, {.timeout = std::chrono::seconds(120)});
      EXPECT_TRUE(r.ok()) << (nobody ? "as nobody " : "") << (no_namespaces ? "without namespaces" : "") << ":\n"
                          << r.out << r.err;
    }
}

// The copy of this program running the helper test `filter` with `env` set
// (see test_copy).
struct HelperCopy {
  std::shared_ptr<Child> child;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<pid_t> watchers;
  int spaces = -1;  // what the helper said of its process spaces

  HelperCopy(const std::string& filter, std::vector<std::pair<std::string, std::string>> env,
             bool unprivileged = false, bool no_namespaces = false) {
    ProcessSpec how = test_copy(filter, unprivileged, no_namespaces);
    how.env_set = std::move(env);
    auto c = Child::spawn(
        how,
        [this](const std::string& line) {
          int w = 0;
          std::lock_guard lk(mu);
          if (std::sscanf(line.c_str(), "SPACES %d", &w) == 1) spaces = w;
          else if (std::sscanf(line.c_str(), "WATCHER %d", &w) == 1) watchers.push_back(w);
          else return;
          cv.notify_all();
        },
        nullptr);
    EXPECT_TRUE(c) << c.error();
    if (c) child = *c;
  }
  // The watcher the helper reports after `not_this` (bounded).
  pid_t watcher_other_than(pid_t not_this) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, std::chrono::seconds(30),
                [&] { return !watchers.empty() && watchers.back() > 0 && watchers.back() != not_this; });
    return watchers.empty() || watchers.back() == not_this ? -1 : watchers.back();
  }
  // The program (the process that runs the test program, under setpriv or
  // not: setpriv execs it).
  pid_t pid() const { return child ? child->pid() : -1; }
};

// The processes below `root` (its children, theirs, and so on) whose name
// starts with `prefix`.
inline std::vector<pid_t> named_below(pid_t root, const std::string& prefix) {
  std::vector<std::pair<pid_t, pid_t>> parent_of;  // (pid, ppid)
  std::vector<std::pair<pid_t, std::string>> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string stat = read_proc_file(it->path() / "stat");
    const auto open = stat.find(" ("), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2 || state == 'Z') continue;
    const pid_t pid = std::atoi(stat.c_str());
    parent_of.emplace_back(pid, static_cast<pid_t>(ppid));
    names.emplace_back(pid, stat.substr(open + 2, close - open - 2));
  }
  std::vector<pid_t> below = {root};
  for (std::size_t i = 0; i < below.size(); ++i)
    for (const auto& [pid, ppid] : parent_of)
      if (ppid == below[i]) below.push_back(pid);
  std::vector<pid_t> out;
  for (const auto& [pid, name] : names)
    if (pid != root && name.starts_with(prefix) && std::find(below.begin(), below.end(), pid) != below.end())
      out.push_back(pid);
  return out;
}

// How a test ends the program: killed outright; killed together with its
// watcher; or with every process whose name starts with "sarvenix" (as
// pkill -9 sarvenix does: its watcher, and the first processes of its
// spaces), but only those of this copy of the program. Held still first so
// no new watcher or first process can step in.
enum class ProgramEnd { Kill, KillWithWatcher, KillEverySarvenix };

inline const char* end_name(ProgramEnd how) {
  switch (how) {
    case ProgramEnd::Kill: return "killed";
    case ProgramEnd::KillWithWatcher: return "killed with its watcher";
    case ProgramEnd::KillEverySarvenix: return "killed with every process named sarvenix*";
  }
  return "";
}

inline void end_program(HelperCopy& h, ProgramEnd how) {
  const pid_t watcher = h.watcher_other_than(-1);
  ASSERT_GT(watcher, 0) << "the helper never named its watcher";
  if (how != ProgramEnd::Kill) {
    ::kill(h.pid(), SIGSTOP);
    ::kill(watcher, SIGKILL);
  }
  if (how == ProgramEnd::KillEverySarvenix) {
    const auto named = named_below(h.pid(), "sarvenix");
    EXPECT_FALSE(named.empty()) << "no sarvenix-cmdinit to kill";
    for (pid_t p : named) ::kill(p, SIGKILL);
  }
  ::kill(h.pid(), SIGKILL);
  h.child->wait_for(std::chrono::seconds(5));
}

// Runs the helper test `filter` (its tag in the environment variable
// `tag_env`), waits for the `n` tagged processes it starts and ends it each
// way: none of them may outlive it. As this account, and as the account
// "nobody" too when the tests run as root; on this system, and on one that
// refuses namespaces.
inline void expect_nothing_outlives_the_program(const std::string& filter, const std::string& tag_env, std::size_t n) {
  TempDir home;  // a folder every account may enter, for HOME
  std::filesystem::permissions(home.path(), std::filesystem::perms::all);
  for (bool no_namespaces : {false, true})
    for (bool nobody : test_accounts())
      for (auto end : {ProgramEnd::Kill, ProgramEnd::KillWithWatcher, ProgramEnd::KillEverySarvenix}) [&] {
        const std::string what =
            std::string(no_namespaces ? "without namespaces, " : "") + (nobody ? "as nobody, " : "") + end_name(end);
        SCOPED_TRACE(what);
        const std::string tag = fresh_tag();
        HelperCopy helper(filter, {{tag_env, tag}, {"HOME", home.path().string()}}, nobody, no_namespaces);
        ASSERT_TRUE(helper.child);
        ASSERT_TRUE(all_started(tag, n)) << what << ": " << tagged(tag).size();
        if (no_namespaces) {
          std::unique_lock lk(helper.mu);
          helper.cv.wait_for(lk, std::chrono::seconds(30), [&] { return helper.spaces >= 0; });
          EXPECT_EQ(helper.spaces, 0) << what << ": the system's refusal did not hold";
        }
        end_program(helper, end);
        const bool gone = ends_within([&] { return !tagged(tag).empty(); }, std::chrono::seconds(5));
        EXPECT_TRUE(gone) << what << ": " << tagged(tag).size() << " processes outlived the program";
        std::printf("%s: %s\n", what.c_str(), gone ? "nothing left" : "processes left");
        kill_tagged(tag);
      }();
}

}  // namespace sx::test
