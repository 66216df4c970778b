// Starting sd-server (the stand-in built beside the tests) for table models
// with sparse model files: the argument list, readiness, failures, the chat
// model stopped first, the port range, and two starts at once.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "imagegen/engine_slot.hpp"
#include "imagegen/lora_dir.hpp"
#include "imagegen/model_table.hpp"
#include "imagegen/sd_args.hpp"
#include "imagegen/sd_engine_record.hpp"
#include "imagegen/sd_log.hpp"
#include "imagegen/sd_runtime.hpp"
#include "imagegen/sd_rig.hpp"
#include "server/engine_fixture.hpp"
#include "support/helper_copy.hpp"
#include "support/test_app.hpp"
#include "util/atomic_file.hpp"
#include "util/base64.hpp"
#include "util/http.hpp"

namespace fs = std::filesystem;
using sx::test::ScopedEnv;
using sx::test::TempDir;

namespace {

constexpr std::uint64_t GiB = 1ull << 30;

void sparse(const fs::path& p, std::uint64_t size) { sx::test::sparse_engine_file(p, size); }

struct RigDirs {
  TempDir tmp;
  ScopedEnv home{"HOME", (tmp / "home").string()};
  ScopedEnv xdg{"XDG_DATA_HOME", (tmp / "xdg").string()};
};

// The stand-in engine installed, with the files of the table's models used
// here, the high-noise expert aside.
struct Rig : RigDirs, sx::test::SdRig {
  Rig() : SdRig(tmp.path()) {
    for (auto [id, q] : {std::pair{"z-image-turbo", "Q4_K"}, {"qwen-image", "Q2_K"}, {"minimax-h3-image", "Q3_K_M"},
                         {"wan2.2-i2v-a14b", "Q3_K_M"}})
      install(id, q);
  }
};

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

}  // namespace

TEST(ImageEngineRuntime, StartsZImageWithItsArgumentsAndLog) {
  Rig rig;
  rig.set("FAKE_SD_PROGRESS", "1");
  // A chat model is running: it is stopped first and the page told.
  sx::ProcessSpec sleeper{.program = "/bin/sleep", .args = {"30"}};
  auto chat = sx::Child::spawn(sleeper, nullptr, nullptr);
  ASSERT_TRUE(chat);
  rig.app->state.server_slot->proc = sx::ServerProc{};
  rig.app->state.server_slot->proc->child = *chat;

  auto r = rig.start("z-image-turbo", "q4_k");
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(r->launch, 0u);
  EXPECT_EQ(*r, (sx::ImageStatus{true, true, "z-image-turbo", "Q4_K", rig.opt.first_port, r->launch}));
  EXPECT_EQ(sx::image_status_json(*r).dump(),
            R"({"running":true,"ready":true,"model":"z-image-turbo","quant":"Q4_K","port":)" +
                std::to_string(rig.opt.first_port) + "}");
  EXPECT_TRUE((*chat)->exited());
  EXPECT_FALSE(rig.app->events.named("server-status").empty());

  const std::string port = std::to_string(rig.opt.first_port);
  EXPECT_EQ(rig.argv(),
            (std::vector<std::string>{"--listen-ip", "127.0.0.1", "--listen-port", port, "--diffusion-model",
                                      rig.img("z-image-turbo/z_image_turbo-Q4_K.gguf"), "--llm",
                                      rig.img("common/Qwen3-4B-Instruct-2507-Q4_K_M.gguf"), "--vae",
                                      rig.img("common/ae.safetensors"), "--steps", "8", "--cfg-scale", "1",
                                      "--sampling-method", "euler", "-W", "1024", "-H", "1024", "--lora-model-dir",
                                      sx::lora_dir(sx::settings_snapshot(rig.app->state)).string(),
                                      "--diffusion-fa"}));

  // The bar drawn after CRs came as events, never into the log.
  ASSERT_TRUE(rig.app->events.wait_for(
      [](const sx::test::RecordedEvent& e) { return e.name == "image-progress" && e.payload == nlohmann::json{7, 20}; }));
  auto log = sx::image_log_snapshot();
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[0], "[Sarvenix] 画图引擎 master-1 · vulkan");
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "[Sarvenix] 参数：--llm --vae --steps --cfg-scale --sampling-method --diffusion-fa"),
            log.end());
  for (auto& l : log) EXPECT_EQ(l.find("it/s"), std::string::npos) << l;

  // Asked again (another letter case): the running engine is answered.
  pid_t pid = sx::image_engine_slot().proc->child->pid();
  auto again = rig.start("z-image-turbo", "Q4_k");
  ASSERT_TRUE(again);
  EXPECT_EQ(sx::image_engine_slot().proc->child->pid(), pid);

  sx::stop_image_engine();
  EXPECT_EQ(sx::image_engine_snapshot(), sx::ImageStatus{});
  EXPECT_FALSE(alive(pid));
}

TEST(ImageEngineRuntime, FlowShiftVideoAndHighNoise) {
  Rig rig;
  auto r = rig.start("qwen-image", "Q2_K");
  ASSERT_TRUE(r) << r.error();
  auto a = rig.argv();
  auto at = std::find(a.begin(), a.end(), "--flow-shift");
  ASSERT_NE(at, a.end());
  EXPECT_EQ(*(at + 1), "3");
  EXPECT_EQ(*(std::find(a.begin(), a.end(), "--cfg-scale") + 1), "2.5");
  EXPECT_EQ(at - std::find(a.begin(), a.end(), "-H"), 2);

  // The video model of two experts: the high-noise one is missing.
  auto v = rig.start("wan2.2-i2v-a14b", "q3_k_m");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error(), "模型还没下载完（缺少高噪声专家文件）");
  EXPECT_FALSE(sx::image_engine_snapshot().running);  // the Qwen engine was stopped for it
  sparse(rig.models / "image" / "wan2.2-i2v-a14b" / "Wan2.2-I2V-A14B-HighNoise-Q3_K_M.gguf", 2 * GiB);
  auto v2 = rig.start("wan2.2-i2v-a14b", "Q3_K_M");
  ASSERT_TRUE(v2) << v2.error();
  auto va = rig.argv();
  auto tail = std::vector<std::string>(va.end() - 14, va.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"--high-noise-cfg-scale", "3.5", "--high-noise-sampling-method", "euler",
                                            "--high-noise-steps", "8", "--lora-model-dir",
                                            sx::lora_dir(sx::settings_snapshot(rig.app->state)).string(),
                                            "--diffusion-fa", "--vae-tiling", "--video-frames", "33", "--fps", "16"}));
  auto hn = std::find(va.begin(), va.end(), "--high-noise-diffusion-model");
  ASSERT_NE(hn, va.end());
  EXPECT_EQ(*(hn + 1), rig.img("wan2.2-i2v-a14b/Wan2.2-I2V-A14B-HighNoise-Q3_K_M.gguf"));
  EXPECT_EQ(*(hn - 2), "--diffusion-model");
}

// An older build that lists --model-dir gets it, right after the address.
TEST(ImageEngineRuntime, ModelDirOnlyWhenListed) {
  Rig rig;
  rig.set("FAKE_SD_MODEL_DIR", "1");
  ASSERT_TRUE(rig.start("z-image-turbo", "Q4_K"));
  auto a = rig.argv();
  ASSERT_GE(a.size(), 6u);
  EXPECT_EQ(a[4], "--model-dir");
  EXPECT_EQ(a[5], (rig.models / "image").string());
}

TEST(ImageEngineRuntime, PerfFlags) {
  const std::string full =
      "--diffusion-fa --vae-tiling --backend <spec> --clip-on-cpu  deprecated; use --backend te=cpu --offload-to-cpu";
  const std::string old = "--diffusion-fa --vae-tiling --clip-on-cpu --offload-to-cpu";
  using V = std::vector<std::string>;
  struct Case {
    std::string help;
    std::uint64_t vram;
    bool video;
    std::uint64_t model, te, vae;
    bool heavy;
    V want;
  } cases[] = {
      // 8 GiB: 5 + 2.5 + 2 + 0.3 > 8 moves the text encoder; 5 + 2.5 + 0.3 fits.
      {full, 8 * GiB, false, 5 * GiB, 2 * GiB, 3 * GiB / 10, false, V{"--diffusion-fa", "--backend", "te=cpu"}},
      {old, 8 * GiB, false, 5 * GiB, 2 * GiB, 3 * GiB / 10, false, V{"--diffusion-fa", "--clip-on-cpu"}},
      {full, 0, true, 50 * GiB, 20 * GiB, GiB, true, V{"--diffusion-fa", "--vae-tiling"}},
      {full, 48 * GiB, false, 10 * GiB, 18 * GiB, GiB, true, V{"--diffusion-fa", "--backend", "te=cpu"}},
      {full, 48 * GiB, false, 10 * GiB, 0, GiB, true, V{"--diffusion-fa"}},
      {full, 8 * GiB, true, 5 * GiB, 2 * GiB, GiB, false,
       V{"--diffusion-fa", "--vae-tiling", "--backend", "te=cpu", "--offload-to-cpu"}},
      {"--offload-to-cpu", 4 * GiB, false, 5 * GiB, 2 * GiB, GiB, false, V{"--offload-to-cpu"}},
      {"", 4 * GiB, true, 5 * GiB, 2 * GiB, GiB, true, V{}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto& c = cases[i];
    EXPECT_EQ(sx::image_perf_flags(c.help, c.vram, c.video, c.model, c.te, c.vae, c.heavy), c.want) << i;
  }
  EXPECT_EQ(sx::float_arg(6.0f), "6");
  EXPECT_EQ(sx::float_arg(2.5f), "2.5");
  EXPECT_EQ(sx::float_arg(0.1f), "0.1");
  EXPECT_EQ(sx::float_arg(3.0f), "3");
}

TEST(ImageEngineRuntime, EngineTooOldForTheModel) {
  Rig rig;
  rig.set("FAKE_SD_HELP_DROP", "--sigmas");
  auto r = rig.start("minimax-h3-image", "Q3_K_M");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "画图引擎版本太旧，还不支持 MiniMax-H3-Image。请到「画图」页点「检查更新」更新画图引擎后再试");
  EXPECT_FALSE(sx::image_engine_snapshot().running);
}

// Every option a model needs beyond the common ones is checked against the
// help before anything starts, not only the first of its extra options.
TEST(ImageEngineRuntime, EngineTooOldForAnyOptionTheModelNeeds) {
  struct Case {
    const char* id;
    const char* quant;
    const char* dropped;
    const char* name;
  } cases[] = {
      {"ltx-2.3", "Q4_K_M", "--audio-vae", "LTX-2.3 有声视频"},
      {"ltx-2.3", "Q4_K_M", "--embeddings-connectors", "LTX-2.3 有声视频"},
      {"wan2.2-i2v-a14b", "Q3_K_M", "--high-noise-steps", "Wan2.2 图生视频 A14B"},
      {"wan2.2-i2v-a14b", "Q3_K_M", "--high-noise-diffusion-model", "Wan2.2 图生视频 A14B"},
  };
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.dropped);
    Rig rig;
    rig.install("ltx-2.3", "Q4_K_M");
    sparse(rig.models / "image" / "wan2.2-i2v-a14b" / "Wan2.2-I2V-A14B-HighNoise-Q3_K_M.gguf", 2 * GiB);
    rig.set("FAKE_SD_HELP_DROP", c.dropped);
    auto r = rig.start(c.id, c.quant);
    ASSERT_FALSE(r) << c.dropped;
    EXPECT_EQ(r.error(), std::string("画图引擎版本太旧，还不支持 ") + c.name +
                             "。请到「画图」页点「检查更新」更新画图引擎后再试")
        << c.dropped;
    EXPECT_EQ(sx::read_file(rig.pids).value_or(""), "") << "nothing was started for " << c.dropped;
  }();
  // With every option listed both models start.
  Rig rig;
  rig.install("ltx-2.3", "Q4_K_M");
  auto ok = rig.start("ltx-2.3", "Q4_K_M");
  ASSERT_TRUE(ok) << ok.error();
}

// The real engine refuses an option its help lacks with one line and then
// prints its whole help: the start failure quotes that line, near the top
// where the page's short error still shows it.
TEST(ImageEngineRuntime, ARefusedOptionIsQuotedAboveTheHelp) {
  Rig rig;
  rig.set("FAKE_SD_HELP_DROP", "--cfg-scale");
  auto r = rig.start("z-image-turbo", "Q4_K");
  ASSERT_FALSE(r);
  std::vector<std::string> lines;
  std::istringstream in(r.error());
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_GE(lines.size(), 3u) << r.error();
  // The first line, the one a short notice shows, names the engine's reason.
  EXPECT_EQ(lines[0], "画图引擎退出了：error: unknown argument: --cfg-scale");
  EXPECT_EQ(lines[1], "最后的日志：");
  EXPECT_EQ(lines[2], "error: unknown argument: --cfg-scale") << r.error();
  // The tail still ends where the engine stopped.
  EXPECT_TRUE(lines.back().starts_with("--")) << r.error();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "error: unknown argument: --cfg-scale"), 1) << r.error();
  EXPECT_EQ(sx::image_exit_code(), 1);
}

TEST(ImageEngineRuntime, ExitWhileLoadingQuotesTheLog) {
  Rig rig;
  rig.set("FAKE_SD_LOAD_LINES", "20");
  rig.set("FAKE_SD_EXIT", "3");
  auto r = rig.start("z-image-turbo", "Q4_K");
  ASSERT_FALSE(r);
  const std::string head = "画图引擎退出了：[ERROR] stable-diffusion.cpp:905  - exiting as told\n最后的日志：\n";
  ASSERT_TRUE(r.error().starts_with(head)) << r.error();
  std::string rest = r.error().substr(head.size());
  EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 11);
  EXPECT_TRUE(rest.ends_with("[ERROR] stable-diffusion.cpp:905  - exiting as told")) << rest;
  EXPECT_FALSE(sx::image_engine_snapshot().running);
  EXPECT_EQ(sx::image_exit_code(), 3);

  // A missing model file ends the real engine the same way.
  rig.env.erase("FAKE_SD_EXIT");
  rig.set("FAKE_SD_LOAD_LINES", "1");
  fs::path main = rig.models / "image" / "z-image-turbo" / "z_image_turbo-Q4_K.gguf";
  fs::remove(main);
  auto gone = rig.start("z-image-turbo", "Q4_K");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "模型还没下载完");
}

TEST(ImageEngineRuntime, CapabilityAnswers) {
  struct Case {
    std::string caps;
    std::optional<std::string> error;
  } cases[] = {
      {"error:out of memory", "画图模型加载失败：out of memory"},
      {"empty", "画图模型没有加载成功，请查看画图日志"},
      {"notjson", std::nullopt},
  };
  for (auto& c : cases) [&] {
    SCOPED_TRACE(c.caps);
    Rig rig;
    rig.set("FAKE_SD_LISTEN_EARLY", "1");
    rig.set("FAKE_SD_LOAD_MS", "200");  // answers 503 meanwhile
    rig.set("FAKE_SD_CAPS", c.caps);
    auto r = rig.start("z-image-turbo", "Q4_K");
    if (c.error) {
      ASSERT_FALSE(r) << c.caps;
      EXPECT_EQ(r.error(), *c.error);
      EXPECT_FALSE(sx::image_engine_snapshot().running);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(r->ready);
    }
  }();
}

TEST(ImageEngineRuntime, AllPortsBusy) {
  Rig rig;
  std::vector<int> held;
  std::uint16_t first = 0;
  // Three consecutive ports held by listeners of this test.
  for (int tries = 0; tries < 50 && held.size() < 3; ++tries) {
    for (int fd : held) ::close(fd);
    held.clear();
    first = sx::test::free_port();
    for (int i = 0; i < 3; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<std::uint16_t>(first + i));
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
        ::close(fd);
        break;
      }
      held.push_back(fd);
    }
  }
  ASSERT_EQ(held.size(), 3u);
  rig.opt.first_port = first;
  rig.opt.port_count = 3;
  auto r = rig.start("z-image-turbo", "Q4_K");
  for (int fd : held) ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "画图引擎启动失败：端口 " + std::to_string(first) + "–" + std::to_string(first + 2) +
                           " 都被占用了，请关掉占用这些端口的程序后再试");
  EXPECT_FALSE(fs::exists(rig.record));
}

TEST(ImageEngineRuntime, TwoStartsAtOnceLeaveOneEngine) {
  Rig rig;
  rig.set("FAKE_SD_LOAD_MS", "300");
  rig.opt.port_count = 50;
  std::expected<sx::ImageStatus, std::string> a, b;
  std::thread ta([&] { a = rig.start("z-image-turbo", "Q4_K"); });
  std::thread tb([&] { b = rig.start("qwen-image", "Q2_K"); });
  ta.join();
  tb.join();
  // One of them won; the other's engine was stopped by it.
  EXPECT_NE(a.has_value(), b.has_value());
  auto st = sx::image_engine_snapshot();
  ASSERT_TRUE(st.running);
  EXPECT_EQ(st.model, a ? "z-image-turbo" : "qwen-image");
  std::ifstream in(rig.pids);
  std::vector<pid_t> pids;
  for (pid_t p; in >> p;) pids.push_back(p);
  // The displaced engine may have been killed before it wrote its pid; one
  // left running would have written it.
  ASSERT_GE(pids.size(), 1u);
  ASSERT_LE(pids.size(), 2u);
  pid_t running = sx::image_engine_slot().proc->child->pid();
  for (pid_t p : pids) EXPECT_EQ(alive(p), p == running) << p;  // a zombie would still answer
  EXPECT_TRUE(alive(running));
  sx::stop_image_engine();
  EXPECT_FALSE(alive(running));
}

TEST(ImageEngineRuntime, StopWhileStartingAndNoEngine) {
  Rig rig;
  sx::stop_image_engine();  // nothing running: nothing happens
  rig.set("FAKE_SD_LOAD_MS", "5000");
  std::expected<sx::ImageStatus, std::string> r;
  std::thread t([&] { r = rig.start("z-image-turbo", "Q4_K"); });
  for (int i = 0; i < 500 && !sx::image_engine_snapshot().running; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  sx::stop_image_engine();
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("画图引擎退出了。\n最后的日志：\n[Sarvenix] 画图引擎 master-1 · vulkan")) << r.error();

  fs::remove(sx::image_engine_dir() / "engine.json");
  auto none = rig.start("z-image-turbo", "Q4_K");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "还没有安装画图引擎");
}

// The stand-in answers the generation interface the later jobs rely on.
// image_status runs on the window's thread. An engine that ended while a
// process it started outside its group still holds its output would keep
// that thread waiting for the output readers: the answer comes at once.
TEST(ImageEngineRuntime, StatusDoesNotWaitForTheEnginesOutput) {
  Rig rig;
  // It holds the output a minute, far past the bound below; it ends with
  // the test.
  const std::string tag = "60." + sx::test::fresh_tag();
  struct EndTagged {
    std::string tag;
    ~EndTagged() { sx::test::kill_tagged(tag); }
  } end_tagged{tag};
  rig.set_prelude("setsid sleep " + tag + " &\n");
  auto r = rig.start("z-image-turbo", "Q4_K");
  ASSERT_TRUE(r) << r.error();
  ::kill(sx::image_engine_slot().proc->child->pid(), SIGKILL);
  sx::CommandTable t;
  sx::register_image_engine_commands(t);
  sx::CallContext ctx{rig.app->app, {}, {}};
  const sx::Json none = sx::Json::object();
  bool running = true;
  for (int i = 0; i < 200 && running; ++i) {
    sx::Args a("image_status", none);
    auto t0 = std::chrono::steady_clock::now();
    auto st = t.find("image_status")->fn(ctx, a);
    auto took = std::chrono::steady_clock::now() - t0;
    ASSERT_TRUE(st) << st.error();
    EXPECT_LT(took, std::chrono::seconds(30));  // the output is held a minute
    running = (*st)["running"].get<bool>();
    if (running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(running);
}

TEST(ImageEngineRuntime, StandInServesPicturesAndVideoJobs) {
  Rig rig;
  rig.set("FAKE_SD_LORAS", "anime;ink");
  sparse(rig.models / "image" / "wan2.2-i2v-a14b" / "Wan2.2-I2V-A14B-HighNoise-Q3_K_M.gguf", 2 * GiB);
  auto st = rig.start("wan2.2-i2v-a14b", "Q3_K_M");
  ASSERT_TRUE(st) << st.error();
  sx::HttpClientOptions co;
  co.no_proxy = true;
  auto client = sx::HttpClient::create(co);
  ASSERT_TRUE(client);
  const std::string base = "http://127.0.0.1:" + std::to_string(st->port);
  auto call = [&](const std::string& method, const std::string& path) {
    sx::HttpRequest req;
    req.method = method;
    req.url = base + path;
    if (method == "POST") req.body = "{}";
    auto r = client->fetch(req);
    EXPECT_TRUE(r);
    return r ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
  };
  auto loras = call("GET", "/sdapi/v1/loras");
  ASSERT_EQ(loras.size(), 2u);
  EXPECT_EQ(loras[1]["name"], "ink");
  auto pic = call("POST", "/sdapi/v1/txt2img");
  auto png = sx::base64_decode(pic["images"][0].get<std::string>());
  ASSERT_TRUE(png);
  EXPECT_TRUE(png->starts_with("\x89PNG"));
  // Sampling steps drawn as a bar: progress events up to 10/10.
  EXPECT_TRUE(rig.app->events.wait_for([](const sx::test::RecordedEvent& e) {
    return e.name == "image-progress" && e.payload == nlohmann::json{10, 10};
  }));
  std::string id = call("POST", "/sdcpp/v1/vid_gen")["id"];
  EXPECT_EQ(call("GET", "/sdcpp/v1/jobs/" + id)["status"], "running");
  auto done = call("GET", "/sdcpp/v1/jobs/" + id);
  EXPECT_EQ(done["status"], "completed");
  EXPECT_EQ(done["result"]["frame_count"], 33);
  std::string other = call("POST", "/sdcpp/v1/vid_gen")["id"];
  call("POST", "/sdcpp/v1/jobs/" + other + "/cancel");
  EXPECT_EQ(call("GET", "/sdcpp/v1/jobs/" + other)["status"], "cancelled");
}
