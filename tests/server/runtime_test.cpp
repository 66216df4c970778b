// The model server child against the stand-in engine: its log, the spawn,
// the readiness wait and the crash watcher.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <condition_variable>
#include <map>
#include <thread>

#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "server/engine_fixture.hpp"
#include "server/engine_pidfile.hpp"
#include "server/ready_wait.hpp"
#include "server/server_proc.hpp"
#include "server/spawn.hpp"
#include "support/loopback_server.hpp"
#include "util/http.hpp"
#include "util/text.hpp"

namespace sx::test {
namespace {

const CommandTable& server_commands() {
  static const CommandTable t = [] {
    CommandTable c;
    register_server_commands(c);
    return c;
  }();
  return t;
}

using namespace std::chrono_literals;

struct Runtime : ::testing::Test {
  FakeEngine eng;
  RecordingEvents events;
  std::shared_ptr<ServerSlot> slot = std::make_shared<ServerSlot>();
  std::shared_ptr<ServerLog> log = std::make_shared<ServerLog>();
  std::uint16_t port = free_port();

  ~Runtime() override { kill_server_child(*slot); }

  SpawnRequest request(std::vector<std::string> plan = {}) {
    SpawnRequest r;
    r.engine_path = eng.path.string();
    r.model_path = eng.model.string();
    r.model_name = "Test";
    r.plan_args = std::move(plan);
    r.port = port;
    r.bytes_to_load = 1234;
    r.key_dir = eng.tmp.path();
    return r;
  }
  std::string spawn(const SpawnRequest& r) {
    auto cmd = spawn_llama_server(events, slot, log, r);
    EXPECT_TRUE(cmd) << cmd.error();
    return cmd.value_or("");
  }
  static ReadyWaitOptions quick() {
    ReadyWaitOptions o;
    o.pause = 50ms;
    o.budget = 8s;
    o.stall_limit = 600ms;
    return o;
  }
  std::expected<void, std::string> wait(bool use_fit = false, ReadyWaitOptions o = quick()) {
    return wait_until_ready(port, use_fit, *slot, *log, o);
  }
  std::vector<std::string> lines() { return log->copy(); }
};

TEST_F(Runtime, LogKeepsTrimmedNonBlankLinesAndTheLast400) {
  eng.set("FAKE_LLAMA_LINES_FILE", eng.file("lines", "a\r\n  \t\r\nx\ry\n\xffz\ntail"));
  eng.set("FAKE_LLAMA_EXIT", "0");
  spawn(request());
  ASSERT_FALSE(wait());
  std::vector<std::string> want = {"[Sarvenix] 引擎 llama-b10470-bin · 兼容级别 0", "a", "x\ry",
                                   "\xEF\xBF\xBDz", "tail"};
  EXPECT_EQ(lines(), want);
  std::vector<std::string> sent;
  for (auto& e : events.named("server-log")) sent.push_back(e.payload.get<std::string>());
  EXPECT_EQ(sent, want);

  std::string many;
  for (int i = 1; i <= 401; ++i) many += "line " + std::to_string(i) + "\n";
  eng.set("FAKE_LLAMA_LINES_FILE", eng.file("many", many));
  spawn(request());
  ASSERT_FALSE(wait());
  auto l = lines();
  ASSERT_EQ(l.size(), 400u);
  EXPECT_EQ(l.front(), "line 2");
  EXPECT_EQ(l.back(), "line 401");
}

TEST(CrashRecord, JsonKeyOrder) {
  EXPECT_EQ(crash_info_json(CrashInfo{7, "m", "/p", true}).dump(),
            R"({"message":"m","gpu_error":true,"model_path":"/p"})");
}

TEST(PortIsFree, FalseWhileSomeoneListens) {
  std::uint16_t port = free_port();
  EXPECT_TRUE(port_is_free("127.0.0.1", port));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_FALSE(port_is_free("127.0.0.1", port));
  ::close(fd);
  EXPECT_TRUE(port_is_free("127.0.0.1", port));
}

TEST_F(Runtime, EmptySlotStatus) {
  EXPECT_EQ(server_status_json(server_status_snapshot(*slot)).dump(),
            R"({"running":false,"ready":false,"port":0,"model_path":"","model_name":"","command":""})");
  kill_server_child(*slot);  // nothing to stop, returns at once
  EXPECT_FALSE(slot->proc);
}

TEST_F(Runtime, SpawnFiltersPlanArgumentsForTheInstalledEngine) {
  auto cmd = spawn(request({"-c", "2048", "--no-mmap", "--bogus", "7", "-ngl", "99", "--jinja"}));
  ASSERT_TRUE(eng.wait_record());
  std::vector<std::string> want = {"-m", eng.model.string(), "-c", "2048", "--load-mode", "none",
                                   "-ngl", "99", "--jinja", "-lv", "4", "--cors-origins", "sarvenix://localhost",
                                   "--host", "127.0.0.1", "--port", std::to_string(port)};
  EXPECT_EQ(eng.argv(), want);
  EXPECT_EQ(cmd, "llama-server -m \"" + eng.model.string() +
                     "\" -c 2048 --load-mode none -ngl 99 --jinja -lv 4 --cors-origins sarvenix://localhost "
                     "--host 127.0.0.1 --port " + std::to_string(port));
  auto l = lines();
  ASSERT_GE(l.size(), 2u);
  EXPECT_EQ(l[0], "[启动器] 当前引擎不支持参数 --bogus，已自动跳过");
  EXPECT_EQ(l[1], "[Sarvenix] 引擎 llama-b10470-bin · 兼容级别 0");
  EXPECT_EQ(std::count_if(l.begin(), l.end(), [](auto& s) { return s.find("--bogus") != s.npos; }), 1);
  EXPECT_EQ(eng.facts().find("GGML_"), std::string::npos);
  EXPECT_NE(eng.facts().find("CWD=" + eng.dir.string() + "\n"), std::string::npos);
  EXPECT_NE(eng.facts().find("STDIN_EOF=1"), std::string::npos);
  std::lock_guard lk(slot->mu);
  ASSERT_TRUE(slot->proc);
  EXPECT_TRUE(slot->proc->reads_whole_file);
  EXPECT_FALSE(slot->proc->ready);
  EXPECT_EQ(slot->proc->total_bytes, 1234u);
  EXPECT_EQ(slot->proc->command, cmd);
}

TEST_F(Runtime, SpawnUnderOlderEnginesAndLevels) {
  struct Case {
    std::string drop;
    std::vector<std::string> plan, custom;
    std::uint8_t level;
    std::vector<std::string> want_mid;  // between the model and --host
    bool whole_file;
    std::vector<std::string> env;
  };
  std::vector<Case> cases = {
      {"--load-mode,--cors-origins", {"--no-mmap"}, {}, 4, {"--no-mmap", "-lv", "4"}, true,
       {"GGML_VK_DISABLE_COOPMAT=1", "GGML_VK_DISABLE_COOPMAT2=1", "GGML_CUDA_DISABLE_GRAPHS=1",
        "GGML_VK_DISABLE_INTEGER_DOT_PRODUCT=1"}},
      {"--load-mode,--no-mmap,--cors-origins", {"--no-mmap", "-c", "512"}, {"--no-mmap"}, 5,
       {"-c", "512", "-lv", "4", "--no-mmap"}, false,
       {"GGML_VK_DISABLE_COOPMAT=1", "GGML_VK_DISABLE_COOPMAT2=1", "GGML_CUDA_DISABLE_GRAPHS=1",
        "GGML_VK_DISABLE_INTEGER_DOT_PRODUCT=1", "GGML_CUDA_FORCE_CUBLAS=1", "GGML_VK_DISABLE_F16=1"}},
  };
  for (auto& c : cases) [&] {
    SCOPED_TRACE("case " + std::to_string(&c - std::data(cases)));
    eng.set("FAKE_LLAMA_HELP_DROP", c.drop);
    eng.set("FAKE_LLAMA_STALL", "1");
    FakeEngine fresh;  // a new path: the help is read again
    fresh.env = eng.env;
    fresh.env["FAKE_LLAMA_RECORD_FILE"] = fresh.record.string();
    fresh.write();
    auto r = request(c.plan);
    r.engine_path = fresh.path.string();
    r.model_path = fresh.model.string();
    r.custom_args = c.custom;
    r.level = c.level;
    spawn(r);
    ASSERT_TRUE(fresh.wait_record());
    std::vector<std::string> want = {"-m", fresh.model.string()};
    want.insert(want.end(), c.want_mid.begin(), c.want_mid.end());
    want.insert(want.end(), {"--host", "127.0.0.1", "--port", std::to_string(port)});
    EXPECT_EQ(fresh.argv(), want);
    for (auto& e : c.env) EXPECT_NE(fresh.facts().find(e + "\n"), std::string::npos) << e;
    std::string facts = fresh.facts();
    EXPECT_EQ(static_cast<size_t>(std::count(facts.begin(), facts.end(), '=')), c.env.size() + 2) << facts;
    for (auto& l : lines()) EXPECT_FALSE(l.starts_with("[启动器]")) << l;
    std::lock_guard lk(slot->mu);
    EXPECT_EQ(slot->proc->reads_whole_file, c.whole_file);
  }();
}

TEST_F(Runtime, SpawnStopsTheOldChildAndReportsAStartFailure) {
  eng.set("FAKE_LLAMA_STALL", "1");
  spawn(request());
  pid_t first;
  {
    std::lock_guard lk(slot->mu);
    first = slot->proc->child->pid();
  }
  spawn(request());
  EXPECT_NE(::kill(first, 0), 0);  // killed and reaped
  EXPECT_EQ(lines().front(), "[Sarvenix] 引擎 llama-b10470-bin · 兼容级别 0");

  auto r = request();
  r.engine_path = (eng.tmp / "missing" / "llama-server").string();
  auto res = spawn_llama_server(events, slot, log, r);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), "启动 llama-server 失败：" + errno_text(ENOENT));
  EXPECT_FALSE(slot->proc);
  EXPECT_EQ(lines(), std::vector<std::string>{"[Sarvenix] 引擎 missing · 兼容级别 0"});
}


TEST_F(Runtime, ConcurrentSpawnsLeaveOneEngine) {
  eng.set("FAKE_LLAMA_HANG", "1");  // before it binds: the two never race for a port
  auto other = request();
  other.port = free_port();
  std::thread a([&] { spawn(request()); });
  std::thread b([&] { spawn(other); });
  a.join();
  b.join();
  ASSERT_TRUE(slot->holds_child());
  // A process that is just replacing its program shows no command line for
  // a moment; give the count a little time to settle.
  int n = 0;
  for (int i = 0; i < 100 && (n = engines_running(eng.model.string())) != 1; ++i)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(n, 1);
  kill_server_child(*slot);
  EXPECT_EQ(engines_running(eng.model.string()), 0);
}

// Reaping a stopped engine can take seconds (a big model, a GPU context).
// The status, asked on the window's thread, answers at once meanwhile; the
// next stop (a start's) returns only once the old engine is gone.
TEST_F(Runtime, StatusAnswersWhileAStoppedEngineIsReaped) {
  // The background sleep leaves the group and keeps the output open, so the
  // reap waits for the output readers for three seconds.
  ProcessSpec how{"sh", {"-c", "setsid sh -c 'echo up; exec sleep 3' & exec sleep 100"}};
  how.die_with_parent = true;
  std::mutex mu;
  std::condition_variable cv;
  bool up = false;
  auto child = Child::spawn(
      how,
      [&](const std::string&) {
        std::lock_guard lk(mu);
        up = true;
        cv.notify_all();
      },
      nullptr);
  ASSERT_TRUE(child) << child.error();
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return up; }));
  }
  {
    std::lock_guard lk(slot->mu);
    slot->proc.emplace();
    slot->proc->child = *child;
    slot->proc->port = port;
    slot->proc->ready = true;
  }
  std::atomic<bool> reaped{false};
  std::thread stopper([&] {
    EXPECT_TRUE(kill_server_child(*slot));
    reaped = true;
  });
  std::this_thread::sleep_for(150ms);
  auto s = server_status_snapshot(*slot);
  EXPECT_FALSE(reaped) << "the status waited for the reap";
  EXPECT_FALSE(s.running);
  EXPECT_FALSE(kill_server_child(*slot));
  EXPECT_TRUE((*child)->exited()) << "the second stop returned before the first had reaped the engine";
  stopper.join();
}

TEST_F(Runtime, NetworkAccessNeedsTheKey) {
  eng.set("FAKE_LLAMA_BIND_HOST", "127.0.0.1");
  auto r = request();
  r.lan_access = true;
  auto cmd = spawn(r);
  ASSERT_TRUE(eng.wait_record());
  auto key_file = eng.tmp / "server-api-key";
  auto key = read_file(key_file);
  ASSERT_TRUE(key);
  struct stat st {};
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto argv = eng.argv();
  // The key reaches the engine through its file, never on the command line.
  auto it = std::find(argv.begin(), argv.end(), "--api-key-file");
  ASSERT_NE(it, argv.end());
  EXPECT_EQ(*(it + 1), key_file.string());
  for (const auto& a : argv) EXPECT_EQ(a.find(*key), std::string::npos) << a;
  EXPECT_EQ(std::vector<std::string>(argv.end() - 4, argv.end()),
            (std::vector<std::string>{"--host", "0.0.0.0", "--port", std::to_string(port)}));
  EXPECT_EQ(cmd.find(*key), std::string::npos);  // never shown

  {
    std::lock_guard lk(slot->mu);
    EXPECT_EQ(slot->proc->api_key, *key);
  }
  ASSERT_TRUE(wait());
  auto client = HttpClient::create({});
  ASSERT_TRUE(client);
  HttpRequest q;
  q.method = "POST";
  q.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/chat/completions";
  q.body = R"({"stream":true,"messages":[]})";
  auto denied = client->fetch(q);
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->head.status, 401);
  q.headers.emplace_back("Authorization", "Bearer " + *key);
  auto ok = client->fetch(q);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->head.status, 200);
  EXPECT_NE(ok->body.find("data: [DONE]"), std::string::npos);

  // The same key next time.
  EXPECT_EQ(server_api_key(eng.tmp.path()), *key);
}

TEST_F(Runtime, WaitEndsReadyAtTheFirstHealthyAnswer) {
  eng.set("FAKE_LLAMA_BIND_DELAY_MS", "150");
  eng.set("FAKE_LLAMA_LOAD_MS", "300");
  spawn(request());
  ASSERT_TRUE(wait());
  auto s = server_status_snapshot(*slot);
  EXPECT_TRUE(s.running);
  EXPECT_TRUE(s.ready);
  EXPECT_EQ(s.port, port);
  EXPECT_EQ(s.model_name, "Test");
}

TEST_F(Runtime, WaitFailures) {
  struct Case {
    std::map<std::string, std::string> env;
    bool use_fit;
    std::string starts;    // the failure text begins with this
    std::string contains;  // and holds this
    bool child_stays;
  };
  std::string oom = "E ggml_backend_cuda_buffer_type_alloc_buffer: allocating 9000.00 MiB on device 0: "
                    "cudaMalloc failed: out of memory\n";
  std::vector<Case> cases = {
      {{{"FAKE_LLAMA_STALL", "1"}}, false, kLoadTimeout, "", true},
      {{{"FAKE_LLAMA_HEALTH_STATUS", "404"}}, false, kLoadTimeout, "", true},
      {{{"FAKE_LLAMA_EXIT", "1"}}, false, "ENGINE_CRASH|", "（退出码 0x00000001）\n\n[Sarvenix] 引擎", false},
      {{{"FAKE_LLAMA_SIGNAL", "9"}}, false, "ENGINE_CRASH|", "（结束信号 SIGKILL）", false},
      {{{"FAKE_LLAMA_LINES_FILE", eng.file("oom", oom)}, {"FAKE_LLAMA_EXIT", "1"}}, false,
       "显存或内存不够。试试把上下文调小，或换更小的量化。\n\n", "cudaMalloc failed", false},
      {{{"FAKE_LLAMA_STALL", "1"}}, true, "FIT_STALL", "", true},
  };
  for (auto& c : cases) [&] {
    SCOPED_TRACE("case " + std::to_string(&c - std::data(cases)));
    for (auto& k : {"FAKE_LLAMA_STALL", "FAKE_LLAMA_HEALTH_STATUS", "FAKE_LLAMA_EXIT", "FAKE_LLAMA_SIGNAL",
                    "FAKE_LLAMA_LINES_FILE"})
      eng.env.erase(k);
    for (auto& [k, v] : c.env) eng.env[k] = v;
    eng.write();
    spawn(request());
    auto o = quick();
    o.budget = 1500ms;  // the time-out cases end by it
    auto r = wait(c.use_fit, o);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(c.starts)) << r.error();
    EXPECT_NE(r.error().find(c.contains), std::string::npos) << r.error();
    EXPECT_EQ(server_status_snapshot(*slot).running, c.child_stays) << r.error();
  }();
}

// At its own pace the wait would answer up to a whole pause after the
// engine; the engine's "listening" line and the end of its output wake it at
// once. The pace here is two minutes, so that an engine slow to start on a
// busy machine cannot blur the difference.
TEST_F(Runtime, WaitWakesOnTheEnginesWord) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    bool ready;
    std::chrono::milliseconds at_least, below;
    std::string contains;  // of the failure text
  };
  std::vector<Case> cases = {
      {"healthy right after its listening line", {{"FAKE_LLAMA_LOAD_MS", "300"}}, true, 300ms, 60s, ""},
      {"dies while loading", {{"FAKE_LLAMA_BIND_DELAY_MS", "300"}, {"FAKE_LLAMA_ABORT", "E failed to read tensor"}},
       false, 300ms, 60s, "failed to read tensor"},
      // The engine says it listens before it loads, and again once it serves:
      // the quick asking after the first has ended long before the second.
      {"listens early, serves later",
       {{"FAKE_LLAMA_EARLY_LISTEN", "1"}, {"FAKE_LLAMA_LOAD_MS", "2000"}},
       true, 2000ms, 60s, ""},
  };
  for (auto& c : cases) {
    for (auto& k : {"FAKE_LLAMA_LOAD_MS", "FAKE_LLAMA_BIND_DELAY_MS", "FAKE_LLAMA_ABORT", "FAKE_LLAMA_EARLY_LISTEN"})
      eng.env.erase(k);
    for (auto& [k, v] : c.env) eng.env[k] = v;
    eng.write();
    // A wait that took the pause between slow looks would take two minutes.
    ReadyWaitOptions o;
    o.pause = 120s;
    o.budget = 300s;
    auto t0 = std::chrono::steady_clock::now();
    spawn(request());
    auto r = wait(false, o);
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.has_value(), c.ready) << c.what << ": " << (r ? "" : r.error());
    if (!r) {
      EXPECT_NE(r.error().find(c.contains), std::string::npos) << c.what << ": " << r.error();
    }
    EXPECT_GE(took, c.at_least) << c.what;
    EXPECT_LT(took, c.below) << c.what;
    kill_server_child(*slot);
  }
}

// Woken or not, the wait keeps its bound and its texts.
TEST_F(Runtime, WokenWaitKeepsItsBoundAndTexts) {
  struct Case {
    std::map<std::string, std::string> env;
    bool killed;           // the engine is killed 300 ms after its start
    std::string contains;  // the failure text holds this
  };
  std::vector<Case> cases = {
      // Says it listens, never answers 2xx: the budget ends it.
      {{{"FAKE_LLAMA_EARLY_LISTEN", "1"}, {"FAKE_LLAMA_HEALTH_STATUS", "404"}}, false, kLoadTimeout},
      // Never says it listens.
      {{{"FAKE_LLAMA_STALL", "1"}}, false, kLoadTimeout},
      // Says it listens, then dies without a word: its last lines explain it.
      {{{"FAKE_LLAMA_EARLY_LISTEN", "1"}, {"FAKE_LLAMA_STALL", "1"}}, true, "HTTP server is listening"},
  };
  for (auto& c : cases) [&] {
    SCOPED_TRACE("case " + std::to_string(&c - std::data(cases)));
    for (auto& k : {"FAKE_LLAMA_EARLY_LISTEN", "FAKE_LLAMA_HEALTH_STATUS", "FAKE_LLAMA_STALL"}) eng.env.erase(k);
    for (auto& [k, v] : c.env) eng.env[k] = v;
    eng.write();
    ReadyWaitOptions o;
    o.budget = 2s;
    // Only the end of its output can end this wait before the budget, which
    // is then far longer than the killed engine's run.
    if (c.killed) o.pause = 120s, o.budget = 300s;
    spawn(request());
    const pid_t pid = slot->proc->child->pid();
    std::thread killer;
    if (c.killed) killer = std::thread([pid] {
      std::this_thread::sleep_for(300ms);
      ::kill(pid, SIGKILL);
    });
    auto t0 = std::chrono::steady_clock::now();
    auto r = wait(false, o);
    auto took = std::chrono::steady_clock::now() - t0;
    if (killer.joinable()) killer.join();
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.contains), std::string::npos) << r.error();
    if (c.killed) {
      EXPECT_LT(took, 60s);
      EXPECT_FALSE(server_status_snapshot(*slot).running);
    } else {
      EXPECT_EQ(r.error(), kLoadTimeout);
      EXPECT_GE(took, 2s);
      EXPECT_LT(took, 60s);
      EXPECT_TRUE(server_status_snapshot(*slot).running);  // a time-out leaves the child to the start
    }
    kill_server_child(*slot);
  }();
}

// Another program that took the engine's port answers every request with
// 200: that is not the engine. The wait tells ready only while its own engine
// runs and has said it listens; an engine that could not bind ends the wait
// with its own words once it is gone.
TEST_F(Runtime, AnAnswerFromAnotherProgramOnThePortIsNotReady) {
  LoopbackServer other([](const LoopRequest&, LoopConn& c) { serve_status(c, 200, R"({"status":"ok"})"); },
                       "127.0.0.1", port);
  ASSERT_TRUE(other.bound());
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::chrono::milliseconds budget;
    std::string starts, contains;  // of the failure text
  };
  std::vector<Case> cases = {
      {"cannot bind, and takes a while to go", {{"FAKE_LLAMA_UNBOUND_MS", "1500"}}, 60s,
       "端口被占用，请在设置里换一个端口。\n\n", "couldn't bind HTTP server socket"},
      {"has not said it listens yet", {{"FAKE_LLAMA_BIND_DELAY_MS", "60000"}}, 1500ms, kLoadTimeout, ""},
  };
  for (auto& c : cases) [&] {
    SCOPED_TRACE(c.what);
    for (auto& k : {"FAKE_LLAMA_UNBOUND_MS", "FAKE_LLAMA_BIND_DELAY_MS"}) eng.env.erase(k);
    for (auto& [k, v] : c.env) eng.env[k] = v;
    eng.write();
    spawn(request());
    auto o = quick();
    o.budget = c.budget;
    auto r = wait(false, o);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().starts_with(c.starts)) << c.what << ": " << r.error();
    EXPECT_NE(r.error().find(c.contains), std::string::npos) << c.what << ": " << r.error();
    EXPECT_FALSE(server_status_snapshot(*slot).ready) << c.what;
    EXPECT_FALSE(other.requests().empty()) << c.what << ": the other program was asked";
    kill_server_child(*slot);
  }();
}

// The engine says it listens and then goes while another program answers
// on its port: the answer comes after the wait last found the engine
// running, and still is not the engine's. The other program lets the engine
// go only once asked, and answers only once it is gone.
TEST_F(Runtime, AnAnswerAfterTheEngineWentIsNotReady) {
  const auto go = eng.tmp / "exit-now";
  eng.set("FAKE_LLAMA_LINES_FILE",
          eng.file("lines", "0.00.012.345 I main: HTTP server is listening, hostname: 127.0.0.1, port: " +
                                std::to_string(port) + ", http threads: 7\n"
                                "0.00.023.456 E llama_model_load: error loading model: tensor 'blk.0.attn_q.weight' "
                                "data is not within the file bounds\n"));
  eng.set("FAKE_LLAMA_EXIT", "1");
  eng.set("FAKE_LLAMA_EXIT_AFTER_FILE", go.string());
  spawn(request());
  pid_t pid;
  {
    std::lock_guard lk(slot->mu);
    ASSERT_TRUE(slot->proc && slot->proc->child);
    pid = slot->proc->child->pid();
  }
  std::atomic<int> late_answers{0};
  LoopbackServer other(
      [&](const LoopRequest&, LoopConn& c) {
        bool listened = ends_within(
            [&] {
              std::lock_guard lk(log->mu);
              return !log->listening;
            },
            20s);
        EXPECT_TRUE(write_file_direct(go, ""));
        if (listened && gone_within(pid, 20s)) {
          ++late_answers;
          serve_status(c, 200, R"({"status":"ok"})");
        } else {
          serve_status(c, 503);
        }
      },
      "127.0.0.1", port);
  ASSERT_TRUE(other.bound());
  auto o = quick();
  o.request_timeout = 60s;  // the answer waits for the engine to go
  o.budget = 120s;
  auto r = wait(false, o);
  EXPECT_GE(late_answers.load(), 1) << "the other program answered 200 after the engine went";
  ASSERT_FALSE(r) << "told ready";
  EXPECT_TRUE(r.error().starts_with("模型文件加载失败，可能下载不完整。删除后重新下载试试。\n\n")) << r.error();
  EXPECT_NE(r.error().find("data is not within the file bounds"), std::string::npos) << r.error();
  EXPECT_FALSE(server_status_snapshot(*slot).running);
}

TEST_F(Runtime, FitWatchdogQuietWhileTheLoaderWrites) {
  // Verbose loading writes "load_tensors" lines; after that a quiet load
  // never counts as stalled.
  eng.set("FAKE_LLAMA_LOAD_MS", "1200");
  spawn(request({"-lv", "4"}));
  auto o = quick();
  o.budget = 10s;
  EXPECT_TRUE(wait(true, o));
}

TEST_F(Runtime, SnapshotWhileTheWaitRunsKeepsTheExitCode) {
  eng.set("FAKE_LLAMA_EXIT", "3");
  spawn(request());
  // A poller as eager as the Run page: snapshots all the time.
  std::atomic<bool> done{false};
  std::thread poller([&] {
    while (!done) {
      (void)server_status_snapshot(*slot);
      std::this_thread::sleep_for(1ms);
    }
  });
  auto o = quick();
  o.pause = 200ms;  // the snapshot wins the race for the reap
  auto r = wait(false, o);
  done = true;
  poller.join();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("（退出码 0x00000003）"), std::string::npos) << r.error();
}

TEST_F(Runtime, StoppingDuringTheWaitNamesTheSignal) {
  eng.set("FAKE_LLAMA_HANG", "1");  // silent: the text names how it ended
  spawn(request());
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    kill_server_child(*slot);
  });
  auto r = wait();
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("（结束信号 SIGKILL）"), std::string::npos) << r.error();
}

TEST_F(Runtime, WaitWakesOnStop) {
  eng.set("FAKE_LLAMA_STALL", "1");
  spawn(request());
  std::stop_source src;
  auto o = quick();
  o.budget = 300s;
  o.pause = 120s;
  auto t0 = std::chrono::steady_clock::now();
  std::thread stopper([&] {
    std::this_thread::sleep_for(200ms);
    src.request_stop();
  });
  auto r = wait_until_ready(port, false, *slot, *log, o, src.get_token());
  stopper.join();
  EXPECT_FALSE(r);
  // Not at the next look (two minutes on).
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
}

// ---- The crash watcher ------------------------------------------------------

struct Watcher : Runtime {
  std::thread watcher;
  void start_watch() {
    pid_t pid;
    {
      std::lock_guard lk(slot->mu);
      pid = slot->proc->child->pid();
    }
    watcher = std::thread(server_crash_watch, std::ref(events), slot, log, pid, CrashWatchOptions{50ms},
                          std::stop_token{});
  }
  ~Watcher() override {
    if (watcher.joinable()) watcher.join();
  }
  // The "server-crashed" events of an engine that writes `lines` once ready
  // and then crashes.
  auto crash_with(const std::string& lines) {
    eng.set("FAKE_LLAMA_CRASH_AFTER_MS", "100");
    eng.set("FAKE_LLAMA_CRASH_LINES_FILE", eng.file("crash", lines));
    spawn(request());
    EXPECT_TRUE(wait());
    start_watch();
    watcher.join();
    return events.named("server-crashed");
  }
  CmdResult last_crash_cmd() {
    TestApp t;
    CallContext ctx{t.app, {}, {}};
    Json none = Json::object();
    Args a("last_crash", none);
    return server_commands().find("last_crash")->fn(ctx, a);
  }
};

TEST_F(Watcher, CrashAfterReadyIsRecordedAndPublished) {
  { std::lock_guard lk(last_crash_slot().mu); last_crash_slot().info.reset(); }
  eng.set("FAKE_LLAMA_CRASH_AFTER_MS", "200");
  eng.set("FAKE_LLAMA_CRASH_LINES_FILE",
          eng.file("crash", "0.01.000.000 E /src/ggml.c:1234: GGML_ASSERT(ne % 4 == 0) failed\n"));
  spawn(request());
  ASSERT_TRUE(wait());
  start_watch();
  watcher.join();

  auto all = events.all();
  auto crashed = std::find_if(all.begin(), all.end(), [](auto& e) { return e.name == "server-crashed"; });
  ASSERT_NE(crashed, all.end());
  auto& p = crashed->payload;
  std::string msg = p["message"];
  EXPECT_TRUE(msg.starts_with("推理引擎内部出错（可能是新模型的兼容问题）。可以在「设置」里更新引擎，或换一个量化版本试试。\n\n退出码 0x00000001\n")) << msg;
  EXPECT_NE(msg.find("GGML_ASSERT"), std::string::npos);
  EXPECT_EQ(p["gpu_error"], false);
  EXPECT_EQ(p["model_path"], eng.model.string());
  auto status = std::find_if(crashed, all.end(), [](auto& e) { return e.name == "server-status"; });
  ASSERT_NE(status, all.end());
  EXPECT_EQ(status->payload["running"], false);
  EXPECT_FALSE(slot->proc);

  auto first = last_crash_cmd();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["message"], msg);
  auto second = last_crash_cmd();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->is_null());
}

TEST_F(Watcher, KilledBySignalNamesTheSignalAndKeepsTheGpuFlag) {
  eng.set("FAKE_LLAMA_CRASH_SIGNAL", "6");
  auto c = crash_with("E CUDA error: out of memory\nE vk_error seen\n");
  ASSERT_EQ(c.size(), 1u);
  std::string msg = c[0].payload["message"];
  EXPECT_TRUE(msg.starts_with("显存不够了")) << msg;
  EXPECT_NE(msg.find("\n\n结束信号 SIGABRT\n"), std::string::npos) << msg;
  EXPECT_EQ(msg.find("退出码"), std::string::npos) << msg;
  EXPECT_EQ(c[0].payload["gpu_error"], true);
}

// A process the system killed (as the out-of-memory killer does) says so in
// its reason, once, instead of the bare "quit unexpectedly" and an unknown
// exit code; other signals are named too.
TEST_F(Watcher, SignalWithoutALogReasonIsTheReason) {
  struct Case {
    const char* sig;
    const char* starts;
    const char* line;
  } cases[] = {
      {"9", "系统强制结束了模型进程（SIGKILL），最常见的原因是内存不够用了。", "\n\n结束信号 SIGKILL\n"},
      {"11", "模型进程因信号 SIGSEGV 异常结束", "\n\n结束信号 SIGSEGV\n"},
  };
  for (const auto& k : cases) [&] {
    SCOPED_TRACE(k.sig);
    const size_t before = events.named("server-crashed").size();
    eng.set("FAKE_LLAMA_CRASH_SIGNAL", k.sig);
    auto c = crash_with("0.01.000.000 I srv  update_slots: all slots are idle\n");
    ASSERT_EQ(c.size(), before + 1) << k.sig;
    std::string msg = c.back().payload["message"];
    EXPECT_TRUE(msg.starts_with(k.starts)) << msg;
    EXPECT_NE(msg.find(k.line), std::string::npos) << msg;
    EXPECT_EQ(msg.find("意外退出"), std::string::npos) << msg;
    EXPECT_EQ(c.back().payload["gpu_error"], false);
  }();
}

TEST_F(Watcher, GpuFaultAboveTheTailIsRecognised) {
  std::string lines = "0.01.000.000 E CUDA error: an illegal memory access was encountered\n";
  for (int i = 0; i < 20; ++i) lines += "0.01.000.100 I srv  shutdown: slot " + std::to_string(i) + " released\n";
  auto c = crash_with(lines);
  ASSERT_EQ(c.size(), 1u);
  EXPECT_TRUE(c[0].payload["message"].get<std::string>().starts_with("显卡计算出错")) << c[0].payload;
  EXPECT_EQ(c[0].payload["gpu_error"], true);
}

TEST_F(Watcher, AStopIsNoCrash) {
  spawn(request());
  ASSERT_TRUE(wait());
  start_watch();
  std::this_thread::sleep_for(120ms);
  kill_server_child(*slot);
  watcher.join();
  EXPECT_TRUE(events.named("server-crashed").empty());
}

// ---- An engine never outlives the program ----------------------------------

// Only inside EngineLifetime.DiesWithTheProgram, in a child copy of this
// test program: starts the engine as the program does, tells its id, and
// waits to be killed.
TEST(EngineLifetime, HelperStartsAnEngine) {
  const char* engine = std::getenv("SX_HELPER_ENGINE");
  if (!engine) GTEST_SKIP() << "runs only as the helper of EngineLifetime.DiesWithTheProgram";
  RecordingEvents events;
  auto slot = std::make_shared<ServerSlot>();
  auto log = std::make_shared<ServerLog>();
  SpawnRequest r;
  r.engine_path = engine;
  r.model_path = std::getenv("SX_HELPER_MODEL");
  r.port = static_cast<std::uint16_t>(std::atoi(std::getenv("SX_HELPER_PORT")));
  r.key_dir = std::getenv("SX_HELPER_DIR");
  ASSERT_TRUE(spawn_llama_server(events, slot, log, r));
  std::printf("ENGINE %d\n", static_cast<int>(slot->proc->child->pid()));
  std::fflush(stdout);
  for (;;) ::pause();
}

TEST(EngineLifetime, DiesWithTheProgram) {
  FakeEngine eng;
  ProcessSpec how;
  how.program = std::filesystem::read_symlink("/proc/self/exe").string();
  how.args = {"--gtest_filter=EngineLifetime.HelperStartsAnEngine"};
  how.env_set = {{"SX_HELPER_ENGINE", eng.path.string()},
                 {"SX_HELPER_MODEL", eng.model.string()},
                 {"SX_HELPER_PORT", std::to_string(free_port())},
                 {"SX_HELPER_DIR", eng.tmp.path().string()}};
  std::mutex mu;
  std::condition_variable cv;
  pid_t engine = 0;
  auto helper = Child::spawn(
      how,
      [&](const std::string& line) {
        if (!line.starts_with("ENGINE ")) return;
        std::lock_guard lk(mu);
        engine = std::atoi(line.c_str() + 7);
        cv.notify_all();
      },
      nullptr);
  ASSERT_TRUE(helper) << helper.error();
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 20s, [&] { return engine > 0; }));
  }
  ASSERT_TRUE(eng.wait_record(10s));  // the engine itself runs, not only its script
  ASSERT_TRUE(process_alive(engine));

  ::kill((*helper)->pid(), SIGKILL);  // the program only, as a crash or `kill -9` does
  bool gone = gone_within(engine, 1s);
  if (!gone) ::kill(engine, SIGKILL);
  EXPECT_TRUE(gone) << "the engine outlived the program that started it";
  // The run left its note; the next run's cleanup finds nothing of its own
  // to end.
  EXPECT_TRUE(std::filesystem::exists(eng.tmp / kEnginePidFile));
  EXPECT_FALSE(end_orphaned_engine(eng.tmp.path()));
}

// The note of an earlier run ends its engine only when the id still names
// that very process, ours, and its program is gone.
TEST(EngineLifetime, OrphanCleanupEndsOnlyOurOwnEngine) {
  TempDir d;
  auto note = [&](pid_t pid, std::uint64_t start, pid_t parent) {
    ASSERT_TRUE(write_file_direct(d / kEnginePidFile, std::to_string(pid) + " " + std::to_string(start) + " " +
                                                        std::to_string(parent) + "\n"));
  };
  auto [orphan, shell] = start_orphan();
  ASSERT_GT(orphan, 0);
  auto facts = proc_facts(orphan);
  ASSERT_TRUE(facts);

  // Another process now carries the id (its start time differs).
  note(orphan, facts->start_time + 1, shell);
  EXPECT_FALSE(end_orphaned_engine(d.path()));
  EXPECT_TRUE(process_alive(orphan));
  EXPECT_FALSE(std::filesystem::exists(d / kEnginePidFile));

  // The program that started it still runs (here: this one).
  ProcessSpec sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"30"};
  auto ours = Child::spawn(sleeper, nullptr, nullptr);
  ASSERT_TRUE(ours);
  note((*ours)->pid(), proc_facts((*ours)->pid())->start_time, ::getpid());
  EXPECT_FALSE(end_orphaned_engine(d.path()));
  EXPECT_TRUE(process_alive((*ours)->pid()));
  (*ours)->kill_and_wait();

  // Garbage and a process that is gone.
  ASSERT_TRUE(write_file_direct(d / kEnginePidFile, "1 x"));
  EXPECT_FALSE(end_orphaned_engine(d.path()));
  note((*ours)->pid(), 5, 1);
  EXPECT_FALSE(end_orphaned_engine(d.path()));

  // The engine of a run that is gone.
  note(orphan, facts->start_time, shell);
  EXPECT_TRUE(end_orphaned_engine(d.path()));
  EXPECT_TRUE(gone_within(orphan, 1s));
  EXPECT_FALSE(std::filesystem::exists(d / kEnginePidFile));
}

}  // namespace
}  // namespace sx::test
