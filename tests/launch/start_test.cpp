// Starting a model against the stand-in engine: the compatibility level, the
// result, the fallback ladder, a stop or a time-out while loading, the load
// progress and the launch-plan preview.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/commands.hpp"
#include "app/startup.hpp"
#include "app/dispatcher.hpp"
#include "catalog/model_files.hpp"
#include "engine/engine_info.hpp"
#include "engine/engine_check.hpp"
#include "engine/gpu_selection.hpp"
#include "launch/start.hpp"
#include "server/engine_fixture.hpp"
#include "server/engine_pidfile.hpp"
#include "server/load_progress.hpp"
#include "server/spawn.hpp"
#include "support/loopback_server.hpp"
#include "util/http.hpp"
#include "util/paths.hpp"

namespace sx::test {
namespace {

using namespace std::chrono_literals;

Hardware cpu_machine() {
  Hardware hw;
  hw.cpu.name = "Test CPU";
  hw.cpu.physical_cores = 8;
  hw.cpu.logical_cores = 16;
  hw.memory.total_bytes = 64ull << 30;
  hw.memory.available_bytes = 48ull << 30;
  hw.disks.push_back(DiskInfo{"/", 1ull << 40, 1ull << 39, true});
  return hw;
}

const CommandTable& run_commands() {
  static const CommandTable t = [] {
    CommandTable c;
    register_run_commands(c);
    return c;
  }();
  return t;
}

// A listening socket that holds a port for the life of the object.
struct HeldPort {
  int fd = -1;
  explicit HeldPort(std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::listen(fd, 4);
  }
  ~HeldPort() { ::close(fd); }
};

struct Start : ::testing::Test {
  FakeEngine eng;
  ScopedEnv xdg{"XDG_DATA_HOME", (eng.tmp / "xdg").string()};
  TestApp ta;
  std::string model = (eng.tmp / "models" / "org__Model-GGUF" / "Model-Q4_K_M.gguf").string();

  Start() {
    write_model(model);
    EXPECT_TRUE(write_engine_info(EngineInfo{"b10470", "cpu", eng.path.string()}));
    ta.state.hardware_cache = cpu_machine();
    // Some tests hold the first ports and expect the next ones free.
    ta.state.settings.port = free_port_run(4);
    auto& o = start_options();
    o.wait.pause = 30ms;
    o.after_stop = 10ms;
    o.crash.poll = 30ms;
  }
  ~Start() override {
    kill_server_child(*ta.state.server_slot);
    start_options() = StartOptions{};
  }

  std::expected<StartResult, std::string> start(std::optional<std::int64_t> safe = std::nullopt,
                                                std::optional<std::uint32_t> ctx = std::nullopt) {
    return run_start_model(ta.app, StartRequest{model, ctx, safe});
  }
  CmdResult command(const std::string& name, Json args = Json::object()) {
    CallContext c{ta.app, WindowRef{}, {}};
    Args a(name, args);
    return run_commands().find(name)->fn(c, a);
  }
  std::vector<std::string> notes() {
    std::vector<std::string> out;
    for (auto& e : ta.events.named("server-note")) out.push_back(e.payload.get<std::string>());
    return out;
  }
  int spawns() {
    int n = 0;
    for (auto& e : ta.events.named("server-log"))
      if (e.payload.get<std::string>().starts_with("[Sarvenix] 引擎")) ++n;
    return n;
  }
  std::optional<std::uint8_t> stored_level() {
    std::lock_guard lk(ta.state.settings_mu);
    auto it = ta.state.settings.safe_levels.find(model);
    if (it == ta.state.settings.safe_levels.end()) return std::nullopt;
    return it->second;
  }
};

TEST_F(Start, WithoutAnEngineNothingIsStopped) {
  SpawnRequest r;
  r.engine_path = eng.path.string();
  r.model_path = eng.model.string();
  r.port = free_port();
  r.key_dir = eng.tmp.path();
  ASSERT_TRUE(spawn_llama_server(ta.events, ta.state.server_slot, ta.state.server_log, r));
  ASSERT_TRUE(std::filesystem::remove(engines_dir() / "engine.json"));

  auto res = start();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), "还没有安装推理引擎，请先在「运行」页点「安装引擎」");
  EXPECT_TRUE(server_status_snapshot(*ta.state.server_slot).running);
}

TEST_F(Start, CompatibilityLevelIsOnlyRaisedAndStored) {
  struct Case {
    std::optional<std::uint8_t> stored;
    std::optional<std::int64_t> asked;
    std::uint8_t used;
    std::optional<std::uint8_t> after;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, 0, std::nullopt},
      {0, 2, 2, 2},
      {3, 1, 3, 3},
      {std::nullopt, 9, 5, 5},
  };
  for (const auto& c : cases) [&] {
    SCOPED_TRACE("case " + std::to_string(&c - std::data(cases)));
    {
      std::lock_guard lk(ta.state.settings_mu);
      ta.state.settings.safe_levels.clear();
      if (c.stored) ta.state.settings.safe_levels[model] = *c.stored;
    }
    auto res = start(c.asked);
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->safe_level, c.used);
    EXPECT_EQ(stored_level(), c.after);
    EXPECT_EQ(res->vision_off, "none");
    EXPECT_NE(eng.facts().find(c.used >= 5 ? "GGML_CUDA_FORCE_CUBLAS=1" : "CWD="), std::string::npos);
  }();
}

TEST_F(Start, ResultKeysLoadFactsAndTheThirdPort) {
  const std::uint16_t base = ta.state.settings.port;
  HeldPort a(base), b(base + 1);
  ta.state.settings.custom_args[model] = "-lv 4 -ngl 20";
  eng.set("FAKE_LLAMA_GPU_LAYERS", "20");

  auto res = start(std::nullopt, 4096);
  ASSERT_TRUE(res) << res.error();
  auto j = start_result_json(*res);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"port", "command", "vision", "vision_off", "model_repo", "gpu_layers",
                                            "total_layers", "ctx", "vram_full", "auto_fit", "safe_level", "spec"}));
  EXPECT_EQ(res->port, base + 2);
  EXPECT_EQ(res->gpu_layers, 20u);
  EXPECT_EQ(res->total_layers, 33u);
  EXPECT_EQ(res->ctx, 4096u);
  EXPECT_EQ(j["model_repo"], "org/Model-GGUF");
  EXPECT_EQ(res->speculative, "ngram");
  EXPECT_NE(res->command.find("--port " + std::to_string(base + 2)), std::string::npos);
  auto n = notes();
  ASSERT_FALSE(n.empty());
  EXPECT_EQ(n.front(), "[启动器] 使用自定义启动参数：-lv 4 -ngl 20");
}

TEST(LoadFacts, LaterLinesWinAndUnparsedLinesChangeNothing) {
  ServerLog log;
  for (const char* l : {"load_tensors: offloaded 20/33 layers to GPU", "load_tensors: offloaded 33/33 layers to GPU",
                        "load_tensors: offloaded x/33 layers", "llama_context: n_ctx = 8192 ",
                        "llama_context: n_ctx=oops"})
    log.push(l);
  auto f = read_load_facts(log);
  EXPECT_EQ(f.gpu_layers, 33u);
  EXPECT_EQ(f.total_layers, 33u);
  EXPECT_EQ(f.ctx, 8192u);
  ServerLog empty;
  auto none = read_load_facts(empty);
  EXPECT_FALSE(none.gpu_layers || none.total_layers || none.ctx);
}

TEST_F(Start, FittingStallRespawnsWithoutFitting) {
  ta.state.hardware_cache = big_gpu_machine();
  start_options().wait.stall_limit = 300ms;
  eng.set("FAKE_LLAMA_FIT_STALL", "1");

  auto res = start();
  ASSERT_TRUE(res) << res.error();
  EXPECT_FALSE(res->auto_fit);
  EXPECT_EQ(spawns(), 2);
  std::lock_guard lk(ta.state.settings_mu);
  EXPECT_EQ(ta.state.settings.no_fit, std::vector<std::string>{model});
  auto n = notes();
  EXPECT_NE(std::find(n.begin(), n.end(), "[启动器] 引擎自动分配显存超过 90 秒没有进展，已改用软件估算的分层方案重新启动"),
            n.end());
}

TEST_F(Start, RejectedProjectorIsDropped) {
  write_text(std::filesystem::path(model).parent_path() / "mmproj-Model-F16.gguf", "not a real projector");
  eng.set("FAKE_LLAMA_MMPROJ_REJECT", "1");

  auto res = start();
  ASSERT_TRUE(res) << res.error();
  EXPECT_FALSE(res->vision);
  EXPECT_EQ(res->vision_off, "mismatch");
  EXPECT_EQ(spawns(), 2);
  EXPECT_EQ(res->command.find("--mmproj"), std::string::npos);
}

TEST_F(Start, EveryRungAtMostOnce) {
  // Fails whatever it is given: the speculative rung, then the projector
  // rung, then the start gives up with the engine's words.
  write_text(std::filesystem::path(model).parent_path() / "mmproj-Model-F16.gguf", "not a real projector");
  eng.set("FAKE_LLAMA_LINES_FILE",
          eng.file("bad", "E draft model failed: mismatch between text model and mmproj\n"));
  eng.set("FAKE_LLAMA_EXIT", "1");

  auto res = start();
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().find("mismatch between text model"), std::string::npos);
  EXPECT_EQ(spawns(), 3);
  EXPECT_FALSE(ta.state.server_slot->holds_child());
  std::lock_guard lk(ta.state.settings_mu);
  EXPECT_TRUE(ta.state.settings.no_spec.empty());  // only a start that succeeds records it
}

TEST_F(Start, StopWhileLoadingCancelsQuietly) {
  eng.set("FAKE_LLAMA_LOAD_MS", "20000");
  auto fut = std::async(std::launch::async, [&] { return start(4); });
  for (int i = 0; i < 500 && !ta.state.server_slot->holds_child(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(ta.state.server_slot->holds_child());
  std::this_thread::sleep_for(100ms);
  // A start asking for level 4 stored it before the spawn; reset so the
  // stop can be seen to store nothing further.
  {
    std::lock_guard lk(ta.state.settings_mu);
    ta.state.settings.safe_levels.clear();
  }
  ASSERT_TRUE(command("stop_model"));

  ASSERT_EQ(fut.wait_for(5s), std::future_status::ready);
  auto res = fut.get();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), "已取消");
  EXPECT_EQ(spawns(), 1);
  EXPECT_EQ(stored_level(), std::nullopt);
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(ta.events.named("server-crashed").empty());
  EXPECT_FALSE(ta.state.server_slot->holds_child());
}

TEST_F(Start, LoadTimeOutStopsTheChild) {
  start_options().wait.budget = 400ms;
  eng.set("FAKE_LLAMA_STALL", "1");
  pid_t pid = -1;
  std::thread watch([&] {
    for (int i = 0; i < 300 && pid < 0; ++i) {
      {
        std::lock_guard lk(ta.state.server_slot->mu);
        if (ta.state.server_slot->proc && ta.state.server_slot->proc->child)
          pid = ta.state.server_slot->proc->child->pid();
      }
      std::this_thread::sleep_for(10ms);
    }
  });
  auto res = start();
  watch.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), "加载超时：模型太大或硬盘太慢。可以试试更小的量化。");
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(ta.state.server_slot->holds_child());
  EXPECT_NE(::kill(pid, 0), 0);
  auto st = ta.events.named("server-status");
  ASSERT_FALSE(st.empty());
  EXPECT_FALSE(st.back().payload["running"].get<bool>());
}

// The port is free when the start checks it, but another program takes it
// before the engine binds, and answers 200 to everything. The engine cannot
// bind and goes: the start fails with its words, and nothing is told running.
TEST_F(Start, PortTakenBeforeTheEngineBindsFailsTheStart) {
  const auto go = eng.tmp / "bind-now";
  eng.set("FAKE_LLAMA_BIND_AFTER_FILE", go.string());
  eng.set("FAKE_LLAMA_UNBOUND_MS", "1500");
  std::unique_ptr<LoopbackServer> other;
  std::thread thief([&] {
    // The engine's record names the port it was given.
    std::optional<int> port;
    for (int i = 0; i < 3000 && !port; ++i) {
      auto a = eng.argv();
      auto at = std::find(a.begin(), a.end(), "--port");
      if (at != a.end() && at + 1 != a.end()) port = std::stoi(*(at + 1));
      else std::this_thread::sleep_for(10ms);
    }
    if (port)
      other = std::make_unique<LoopbackServer>(
          [](const LoopRequest&, LoopConn& c) { serve_status(c, 200, R"({"status":"ok"})"); }, "127.0.0.1", *port);
    EXPECT_TRUE(write_file_direct(go, ""));
  });
  auto res = start();
  thief.join();
  ASSERT_TRUE(other && other->bound());
  ASSERT_FALSE(res) << "told ready";
  EXPECT_TRUE(res.error().starts_with("端口被占用，请在设置里换一个端口。\n\n")) << res.error();
  EXPECT_NE(res.error().find("couldn't bind HTTP server socket"), std::string::npos) << res.error();
  EXPECT_FALSE(server_status_snapshot(*ta.state.server_slot).running);
  auto st = ta.events.named("server-status");
  ASSERT_FALSE(st.empty());
  EXPECT_FALSE(st.back().payload["running"].get<bool>());
  EXPECT_FALSE(st.back().payload["ready"].get<bool>());
}

// A file without weights (the engine's vocabulary-only test files) is told
// plainly for what it is before any start: no plan, and the start fails
// without running the engine, instead of blaming the download afterwards.
TEST_F(Start, AFileWithoutWeightsIsRefusedBeforeAnyStart) {
  write_model(model, {.name = "llama-spm", .vocab = 300, .weights = false});
  const std::string why = "Model-Q4_K_M.gguf：文件里没有模型权重（只有词表等设置），不是可以运行的模型";
  auto plan = command("plan_model", Json{{"path", model}, {"ctx", nullptr}});
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error(), why);
  auto res = start();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error(), why);
  EXPECT_EQ(spawns(), 0);
  EXPECT_TRUE(eng.argv().empty());
}

TEST_F(Start, CrashAfterReadyIsReported) {
  eng.set("FAKE_LLAMA_CRASH_AFTER_MS", "150");
  auto res = start();
  ASSERT_TRUE(res) << res.error();
  ASSERT_TRUE(ta.events.wait_for([](const RecordedEvent& e) { return e.name == "server-crashed"; }, 5s));
  auto c = ta.events.named("server-crashed").front().payload;
  EXPECT_EQ(c["model_path"], model);
}

TEST_F(Start, StaleGpuIdsAreNotPassed) {
  {
    std::lock_guard lk(engine_gpu_list().mu);
    engine_gpu_list().gpus = std::vector<EngineGpu>{{"CUDA0", "Test GPU", 24576}};
  }
  ta.state.settings.gpu_devices = {"CUDA0", "CUDA7"};
  auto res = start();
  {
    std::lock_guard lk(engine_gpu_list().mu);
    engine_gpu_list().gpus.reset();
  }
  ASSERT_TRUE(res) << res.error();
  auto argv = eng.argv();
  auto at = std::find(argv.begin(), argv.end(), "--device");
  ASSERT_NE(at, argv.end());
  EXPECT_EQ(*(at + 1), "CUDA0");
  auto n = notes();
  EXPECT_NE(std::find(n.begin(), n.end(), "[启动器] 当前引擎找不到显卡 CUDA7，已不再指定它"), n.end());
}

TEST_F(Start, LoadProgressOfAnEmptySlotAndOfAReadyServer) {
  auto empty = command("load_progress");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->dump(),
            R"({"running":false,"ready":false,"stage":"","read_bytes":0,"total_bytes":0,"fraction":0.0,)"
            R"("speed_bps":0.0,"elapsed_s":0,"last_log":""})");
  auto res = start();
  ASSERT_TRUE(res) << res.error();
  auto p = command("load_progress");
  ASSERT_TRUE(p);
  EXPECT_TRUE((*p)["ready"].get<bool>());
  EXPECT_EQ((*p)["stage"], "已就绪");
  EXPECT_EQ((*p)["fraction"].get<double>(), 1.0);
  EXPECT_TRUE((*p)["last_log"].get<std::string>().ends_with("srv  llama_server: listening on http://127.0.0.1:" +
                                                           std::to_string(res->port)));
}

TEST(LoadStage, NewestTellingLineDecides) {
  struct Case {
    std::vector<std::string> newest_first;
    const char* stage;
  };
  const Case cases[] = {
      {{}, "启动推理引擎"},
      {{"llama_model_loader: loaded meta data", "load_tensors: offloaded 3/4"}, "读取模型信息"},
      {{"offload done, warmup next"}, "预热模型（第一次计算）"},
      {{"clip_model_loader: model name"}, "加载看图模块"},
      {{"llama_kv_cache: size"}, "分配对话缓存"},
      {{"ggml_vulkan: Found 1 Vulkan devices"}, "初始化显卡"},
      {{"Found 2 devices:"}, "初始化显卡"},
      {{"found nothing", "build: 1"}, "启动推理引擎"},
  };
  for (const auto& c : cases) EXPECT_EQ(load_stage(c.newest_first), c.stage) << ::testing::PrintToString(c.newest_first);
}

TEST(LoadProgressRecord, WholeFileFractionStopsShortOfOne) {
  ServerSlot slot;
  ServerLog log;
  ServerProc p;
  p.started = std::chrono::steady_clock::now();
  p.total_bytes = 1;  // less than anything this process has read
  p.reads_whole_file = true;
  auto self = Child::spawn(ProcessSpec{"/bin/sh", {"-c", "sleep 5"}}, [](const std::string&) {}, [](const std::string&) {});
  ASSERT_TRUE(self);
  p.child = *self;
  slot.proc = std::move(p);
  log.push(std::string(200 * 3, 'x'));
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "模";
  log.push(wide);
  auto r = load_progress(slot, log);
  EXPECT_TRUE(r.running);
  EXPECT_FALSE(r.ready);
  EXPECT_LE(r.fraction, 0.99);
  EXPECT_EQ(r.last_log, wide.substr(0, 160 * 3));
  slot.proc->reads_whole_file = false;
  EXPECT_EQ(load_progress(slot, log).fraction, -1.0);
  slot.proc->child->kill_and_wait();
}

// The preview shows the very command the start then runs: the engine's own
// additions (verbosity, cache reuse, speculative decoding, the newer option
// for reading the whole file) included, the user's arguments merged and the
// key never shown.
TEST_F(Start, PlanPreviewIsWhatTheStartRuns) {
  ta.state.settings.custom_args[model] = "-c 4096 --port 9000";
  for (bool lan : {false, true}) [&] {
    SCOPED_TRACE("lan = " + ::testing::PrintToString(lan));
    ta.state.settings.lan_access = lan;
    auto r = command("plan_model", Json{{"path", model}, {"ctx", nullptr}});
    ASSERT_TRUE(r) << r.error();
    std::string cmd = (*r)["command"];
    EXPECT_TRUE(cmd.starts_with("llama-server -m " + model + " ")) << cmd;
    EXPECT_EQ(cmd.find("9000"), std::string::npos);
    EXPECT_NE(cmd.find(" -c 4096 "), std::string::npos) << cmd;
    EXPECT_EQ(cmd.find(" -c "), cmd.rfind(" -c "));
    EXPECT_NE(cmd.find(" -lv 4"), std::string::npos) << cmd;
    EXPECT_NE(cmd.find("--cors-origins sarvenix://localhost"), std::string::npos) << cmd;
    EXPECT_EQ((*r)["custom_args"], "-c 4096 --port 9000");
    std::vector<std::string> keys;
    for (auto& [k, v] : r->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"model", "plan", "command", "custom_args"}));

    auto res = start();
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->command, cmd);
    kill_server_child(*ta.state.server_slot);
  }();
  ta.state.settings.lan_access = false;

  auto bad = command("plan_model", Json{{"path", (eng.tmp / "missing.gguf").string()}, {"ctx", 4096}});
  EXPECT_FALSE(bad);
}

// Across starts and stops the preview names the port the next start takes:
// while a model runs, its port is the one the start frees before it picks.
TEST_F(Start, PlanPreviewPortFollowsStartsAndStops) {
  auto preview = [&] {
    auto r = command("plan_model", Json{{"path", model}, {"ctx", nullptr}});
    EXPECT_TRUE(r) << r.error();
    return r ? (*r)["command"].get<std::string>() : std::string();
  };
  for (int cycle = 0; cycle < 2; ++cycle) {
    SCOPED_TRACE(cycle);
    std::string shown = preview();
    auto first = start();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->command, shown);
    shown = preview();
    auto second = start();
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->command, shown);
    EXPECT_EQ(second->port, ta.state.settings.port);
    ASSERT_TRUE(command("stop_model"));
  }
  EXPECT_NE(preview().find("--port " + std::to_string(ta.state.settings.port)), std::string::npos);
}

TEST_F(Start, RestoreVisionLowersOnlyHighLevels) {
  struct Case {
    std::optional<std::uint8_t> before, after;
  };
  for (const Case& c : {Case{5, 3}, Case{2, 2}, Case{std::nullopt, std::nullopt}}) [&] {
    SCOPED_TRACE("stored level " + (c.before ? std::to_string(*c.before) : std::string("none")));
    {
      std::lock_guard lk(ta.state.settings_mu);
      ta.state.settings.safe_levels.clear();
      if (c.before) ta.state.settings.safe_levels[model] = *c.before;
    }
    auto r = command("restore_vision", Json{{"path", model}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->is_null());
    EXPECT_EQ(stored_level(), c.after);
  }();
}

}  // namespace
}  // namespace sx::test

namespace sx::test {
namespace {

TEST_F(Start, NetworkServerKeyIsGivenToThePageOnly) {
  auto none = command("server_api_key");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->is_null());
  ta.state.settings.lan_access = true;
  eng.set("FAKE_LLAMA_BIND_HOST", "127.0.0.1");
  auto res = start();
  ASSERT_TRUE(res) << res.error();
  auto argv = eng.argv();
  // The key goes in its owner-only file, never on the command line that
  // every local user can read; the model is named by its file name only.
  EXPECT_EQ(std::find(argv.begin(), argv.end(), "--api-key"), argv.end());
  auto at = std::find(argv.begin(), argv.end(), "--api-key-file");
  ASSERT_NE(at, argv.end());
  auto key = command("server_api_key");
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->is_string());
  EXPECT_EQ(read_file(*(at + 1)).value_or(""), key->get<std::string>());
  for (const auto& a : argv) EXPECT_EQ(a.find(key->get<std::string>()), std::string::npos) << a;
  EXPECT_EQ(res->command.find(key->get<std::string>()), std::string::npos);
  auto alias = std::find(argv.begin(), argv.end(), "--alias");
  ASSERT_NE(alias, argv.end());
  EXPECT_EQ(*(alias + 1), "Model-Q4_K_M.gguf");

  HttpRequest rq;
  rq.url = "http://127.0.0.1:" + std::to_string(res->port) + "/v1/models";
  rq.headers.emplace_back("Authorization", "Bearer " + key->get<std::string>());
  auto client = HttpClient::create();
  ASSERT_TRUE(client);
  auto models = client->fetch(rq);
  ASSERT_TRUE(models);
  auto list = nlohmann::json::parse(models->body);
  EXPECT_EQ(list["data"][0]["id"], "Model-Q4_K_M.gguf") << models->body;
  EXPECT_EQ(models->body.find(model), std::string::npos);
}

// With network access the engine binds all addresses: a port held on any
// local address is taken, even when it is free on 127.0.0.1.
TEST_F(Start, NetworkPortIsTestedWhereTheEngineBinds) {
  const std::uint16_t base = ta.state.settings.port;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7F000002);  // 127.0.0.2
  a.sin_port = htons(base);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  EXPECT_EQ(choose_port(base, "127.0.0.1"), base);
  EXPECT_NE(choose_port(base, "0.0.0.0"), base);

  ta.state.settings.lan_access = true;
  eng.set("FAKE_LLAMA_BIND_HOST", "127.0.0.1");  // the test stays on loopback
  auto res = start();
  ::close(fd);
  ASSERT_TRUE(res) << res.error();
  EXPECT_NE(res->port, base);
}

// Two starts close together: one engine runs afterwards, and each call has
// a clear answer (the start that gave way says so quietly).
TEST_F(Start, TwoStartsAtOnceLeaveOneEngine) {
  eng.set("FAKE_LLAMA_LOAD_MS", "400");
  for (int gap_ms : {0, 300}) [&] {
    SCOPED_TRACE(gap_ms);
    std::expected<StartResult, std::string> first, second;
    std::thread a([&] { first = start(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
    std::thread b([&] { second = start(); });
    a.join();
    b.join();
    std::vector<std::uint16_t> ports;
    for (auto* r : {&first, &second}) {
      if (*r) ports.push_back((*r)->port);
      else EXPECT_EQ(r->error(), "已取消");
    }
    ASSERT_FALSE(ports.empty());
    auto status = server_status_snapshot(*ta.state.server_slot);
    EXPECT_TRUE(status.ready);
    EXPECT_NE(std::find(ports.begin(), ports.end(), status.port), ports.end());
    int n = 0;
    for (int i = 0; i < 100 && (n = engines_running(model)) != 1; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(n, 1);
    kill_server_child(*ta.state.server_slot);
  }();
}

// What the start reads from the engine (layers, context, loading stages)
// comes at the verbosity it asks for; the context is also read from the
// server itself when the log lacks it.
TEST_F(Start, LoadFactsWithoutCustomArguments) {
  auto res = start(std::nullopt, 4096);
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->ctx, 4096u);
  auto lines = ta.state.server_log->copy();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("load_tensors") != std::string::npos; }));
}

TEST_F(Start, ContextFromTheServerWhenTheLogLacksIt) {
  eng.set("FAKE_LLAMA_HELP_DROP", "-lv,--verbosity");
  auto res = start(std::nullopt, 2048);
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->ctx, 2048u);
}

// A context above what the model was trained for is served at the trained
// size; the start reports what the server serves, not what it was asked.
TEST_F(Start, ContextIsWhatTheServerServes) {
  eng.set("FAKE_LLAMA_CTX_TRAIN", "2048");
  auto res = start(std::nullopt, 4096);
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(res->ctx, 2048u);
}

// An engine that aborts is diagnosed by its error, not by the backtrace
// that would follow it.
TEST_F(Start, AbortIsDiagnosedByItsCause) {
  eng.set("FAKE_LLAMA_ABORT",
          "ggml_backend_cuda_buffer_type_alloc_buffer: allocating 4096.00 MiB on device 0: cudaMalloc failed: out of memory");
  auto res = start();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().starts_with("显存或内存不够。")) << res.error();
  EXPECT_NE(res.error().find("cudaMalloc failed"), std::string::npos) << res.error();
}

// An engine an earlier run left behind (that run was killed) is ended
// before the new one starts.
TEST_F(Start, EngineLeftByAnEarlierRunIsEnded) {
  auto [orphan, shell] = start_orphan();
  ASSERT_GT(orphan, 0);
  auto facts = proc_facts(orphan);
  ASSERT_TRUE(facts);
  std::filesystem::create_directories(data_dir());
  ASSERT_TRUE(write_file_direct(data_dir() / kEnginePidFile, std::to_string(orphan) + " " +
                                                                 std::to_string(facts->start_time) + " " +
                                                                 std::to_string(shell) + "\n"));
  auto res = start();
  ASSERT_TRUE(res) << res.error();
  bool gone = gone_within(orphan, 1s);
  if (!gone) ::kill(orphan, SIGKILL);
  EXPECT_TRUE(gone);
}

// Loading progress moves when the model is already in the page cache and
// mapped, as on a second start.
TEST_F(Start, LoadProgressCountsACachedMappedModel) {
  std::ofstream(model, std::ios::binary | std::ios::app) << std::string(8u << 20, 'w');
  (void)read_file(model);  // now in the page cache
  auto res = start();
  ASSERT_TRUE(res) << res.error();
  auto p = load_progress(*ta.state.server_slot, *ta.state.server_log);
  EXPECT_GE(p.read_bytes, 8u << 20);
}

}  // namespace
}  // namespace sx::test

namespace sx::test {
namespace {

TEST_F(Start, EngineFittingArguments) {
  ta.state.hardware_cache = big_gpu_machine();
  write_text(std::filesystem::path(model).parent_path() / "mmproj-Model-F16.gguf", "not a real projector");
  ta.state.settings.custom_args[model] = "--port 9000";

  auto res = start();
  ASSERT_TRUE(res) << res.error();
  EXPECT_TRUE(res->auto_fit);
  EXPECT_TRUE(res->vision);
  auto argv = eng.argv();
  auto value = [&](const std::string& flag) -> std::string {
    auto at = std::find(argv.begin(), argv.end(), flag);
    return at == argv.end() || at + 1 == argv.end() ? std::string("(absent)") : *(at + 1);
  };
  EXPECT_EQ(value("--fit"), "on");
  EXPECT_EQ(value("--fit-target"), "1536");
  EXPECT_EQ(value("--fit-ctx"), "16384");
  EXPECT_EQ(value("-ngl"), "(absent)");
  EXPECT_EQ(value("-c"), "(absent)");
  EXPECT_NE(value("--port"), "9000");
  // Only managed flags: nothing to announce.
  for (auto& n : notes()) EXPECT_FALSE(n.starts_with("[启动器] 使用自定义启动参数")) << n;

  auto fixed = start(std::nullopt, 4096);
  ASSERT_TRUE(fixed) << fixed.error();
  argv = eng.argv();
  EXPECT_EQ(value("-c"), "4096");
  EXPECT_EQ(value("--fit-ctx"), "(absent)");
}

}  // namespace
}  // namespace sx::test

namespace sx::test {
namespace {

TEST_F(Start, AllThreeRungsGiveFourSpawns) {
  ta.state.hardware_cache = big_gpu_machine();
  start_options().wait.stall_limit = 300ms;
  write_text(std::filesystem::path(model).parent_path() / "mmproj-Model-F16.gguf", "not a real projector");
  eng.set("FAKE_LLAMA_FIT_STALL", "1");
  eng.set("FAKE_LLAMA_SPEC_REJECT", "1");
  eng.set("FAKE_LLAMA_MMPROJ_REJECT", "1");

  auto res = start();
  ASSERT_TRUE(res) << res.error();
  EXPECT_EQ(spawns(), 4);
  EXPECT_FALSE(res->auto_fit);
  EXPECT_EQ(res->speculative, "");
  EXPECT_EQ(res->vision_off, "mismatch");
  std::lock_guard lk(ta.state.settings_mu);
  EXPECT_EQ(ta.state.settings.no_fit, std::vector<std::string>{model});
  // The failure named the draft, and the start then succeeded.
  EXPECT_EQ(ta.state.settings.no_spec, std::vector<std::string>{model});
}

}  // namespace
}  // namespace sx::test

namespace sx::test {
namespace {

// Only inside Start.ALaterRunAsksAnUnchangedEngineNothing, in a child copy of
// this test program: one run of the program (its start-up, then one model
// start) on the data folder the parent chose.
TEST(EngineHelpAcrossRuns, HelperStartsTheModelOnce) {
  const char* model = std::getenv("SX_HELPER_START_MODEL");
  if (!model) GTEST_SKIP() << "runs only as the helper of Start.ALaterRunAsksAnUnchangedEngineNothing";
  TestApp ta;
  seed_process_values(ta.state.settings);
  ta.state.hardware_cache = cpu_machine();
  ta.state.settings.port = static_cast<std::uint16_t>(std::atoi(std::getenv("SX_HELPER_PORT")));
  start_options().wait.pause = 30ms;
  auto r = run_start_model(ta.app, StartRequest{model, std::nullopt, std::nullopt});
  kill_server_child(*ta.state.server_slot);
  ASSERT_TRUE(r) << r.error();
}

TEST_F(Start, ALaterRunAsksAnUnchangedEngineNothing) {
  auto count = eng.tmp / "help-count";
  eng.set("FAKE_LLAMA_HELP_COUNT_FILE", count.string());
  auto helps = [&] {
    auto t = read_file(count).value_or("");
    return std::count(t.begin(), t.end(), '\n');
  };
  auto program_run = [&] {
    ProcessSpec how;
    how.program = fs::read_symlink("/proc/self/exe").string();
    how.args = {"--gtest_filter=EngineHelpAcrossRuns.HelperStartsTheModelOnce"};
    how.env_set = {{"SX_HELPER_START_MODEL", model}, {"SX_HELPER_PORT", std::to_string(free_port_run(4))}};
    RunOptions ro;
    ro.timeout = 60s;
    auto r = run_process(how, ro);
    EXPECT_TRUE(r.ok()) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
  };
  program_run();
  program_run();
  EXPECT_EQ(helps(), 1);

  // The engine replaced by another build: read again, and kept again.
  eng.set("FAKE_LLAMA_LOAD_MS", "60");
  program_run();
  program_run();
  EXPECT_EQ(helps(), 2);
}

// The projector picked from disk goes through the model library's check.
TEST_F(Start, PickedProjectorIsCheckedAndPlaced) {
  const fs::path folder = fs::path(model).parent_path();
  ta.dialogs.next_file.reset();
  auto none = command("pick_mmproj_file", Json{{"path", model}});
  ASSERT_TRUE(none) << none.error();
  EXPECT_TRUE(none->is_null());

  ta.dialogs.next_file = model;  // the model itself is no projector
  auto own = command("pick_mmproj_file", Json{{"path", model}});
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error(), "这个文件不是看图组件（mmproj），请选文件名里带 mmproj 的 .gguf 文件");

  const fs::path other = eng.tmp / "downloads" / "vision-f16.gguf";
  write_mmproj(other, {1});  // another model size
  ta.dialogs.next_file = other.string();
  auto wrong = command("pick_mmproj_file", Json{{"path", model}});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().rfind("这个看图组件和当前模型不配套", 0), 0u) << wrong.error();
  EXPECT_FALSE(fs::exists(folder / "mmproj-Model-Q4_K_M.gguf"));

  write_mmproj(other, {ModelShape{}.embed});
  auto ok = command("pick_mmproj_file", Json{{"path", model}});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->get<std::string>(), (folder / "mmproj-Model-Q4_K_M.gguf").string());
}

}  // namespace
}  // namespace sx::test
