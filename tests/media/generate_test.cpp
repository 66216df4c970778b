// Picture and video jobs on the stand-in sd-server, started through the image
// engine runtime as a user's engine is; a loopback server written here stands
// in only for answers a real engine never gives.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "imagegen/gallery.hpp"
#include "imagegen/sd_rig.hpp"
#include "media/media_job.hpp"
#include "media_env.hpp"
#include "util/atomic_file.hpp"
#include "util/base64.hpp"

namespace sx {
namespace {

namespace fs = std::filesystem;
using J = nlohmann::json;

const std::string kPngB64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

// The stand-in sd-server installed and started through the runtime, with the
// files of the table's models used here. Jobs see the engine the way the
// commands do, only polling faster.
struct Engine : test::MediaDirs, test::SdRig {
  Engine() : SdRig(tmp.path()) {
    for (auto [id, q] : {std::pair{"z-image-turbo", "Q4_K"}, {"flux2-klein-4b", "Q4_0"}, {"qwen-image-edit", "Q2_K"},
                         {"wan2.1-t2v-1.3b", "FP16"}, {"minimax-h3-ref", "Q2_K"}, {"wan2.2-i2v-a14b", "Q3_K_M"}})
      install(id, q);
    test::sparse_engine_file(models / "image" / "wan2.2-i2v-a14b" / "Wan2.2-I2V-A14B-HighNoise-Q3_K_M.gguf", kGiB);
    // A killed engine's port can linger a while: each restart may take the
    // next one, as the program does.
    opt.first_port = test::free_port_run(16);
    opt.port_count = 16;
  }
  // A fresh engine for the model, with the behaviour set now.
  bool run(const std::string& id, const std::string& q) {
    auto r = restart(id, q);
    EXPECT_TRUE(r && r->ready) << id << ": " << (r ? "not ready" : r.error());
    return r && r->ready;
  }
  MediaEnv env() const {
    MediaEnv e = default_media_env();
    e.poll = std::chrono::milliseconds(10);
    return e;
  }
  // Waits (bounded) until the engine has been asked for `path`.
  bool asked(const std::string& path) const {
    for (int i = 0; i < 1000; ++i) {
      if (!requests(path).empty()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

GenRequest picture(std::uint32_t count = 1, std::int64_t seed = 42) {
  GenRequest r;
  r.prompt = "a cat";
  r.width = r.height = 64;
  r.steps = 4;
  r.cfg_scale = 7;
  r.seed = seed;
  r.count = count;
  return r;
}

TEST(GenerateImage, BatchSeedsFilesAndRecords) {
  Engine e;
  ASSERT_TRUE(e.run("z-image-turbo", "Q4_K"));
  auto png = *base64_decode(kPngB64);
  struct Case {
    std::uint32_t count;
    std::int64_t seed;
    unsigned batch;
  } cases[] = {{9, 42, 4}, {3, 42, 3}};
  std::size_t total = 0;
  for (const auto& c : cases) [&] {
    SCOPED_TRACE("case " + std::to_string(&c - std::data(cases)));
    auto r = generate_image_job(picture(c.count, c.seed), e.env());
    ASSERT_TRUE(r) << r.error();
    auto posts = e.requests("/sdapi/v1/txt2img");
    ASSERT_FALSE(posts.empty());
    EXPECT_EQ(posts.back().body["batch_size"], c.batch);
    EXPECT_EQ(posts.back().body["seed"], 42);
    EXPECT_EQ(posts.back().body["negative_prompt"], "");
    ASSERT_EQ(r->size(), c.batch);  // the engine's answer decides the files
    for (std::size_t i = 0; i < r->size(); ++i) {
      const auto& rec = (*r)[i];
      EXPECT_EQ(rec.seed, 42 + static_cast<int>(i));
      EXPECT_EQ(*read_file(rec.path), png);  // the stand-in's picture, decoded
      EXPECT_EQ(fs::path(rec.path).parent_path(), e.works);
      EXPECT_EQ(fs::path(rec.path).filename(),
                "Sarvenix_" + std::to_string((*r)[0].time) + "_" + std::to_string(i + 1) + ".png");
      EXPECT_EQ(rec.time, (*r)[0].time);
      EXPECT_EQ(rec.secs, (*r)[0].secs);
      EXPECT_EQ(rec.model, "Z-Image Turbo Q4_K");
      EXPECT_EQ(rec.kind, "image");
    }
    total += r->size();
    auto g = load_image_records();
    ASSERT_EQ(g.size(), total);
    EXPECT_EQ(g[0].path, (*r)[0].path);  // newest in front, in the engine's order
  }();
  EXPECT_TRUE(e.requests("/sdapi/v1/loras").empty());  // none picked: never asked
  // The engine's sampling steps reached the page while the job waited.
  EXPECT_TRUE(e.app->events.wait_for([](const test::RecordedEvent& ev) {
    return ev.name == "image-progress" && ev.payload == J{8, 8};
  }));

  auto again = generate_image_job(picture(0, -1), e.env());
  ASSERT_TRUE(again) << again.error();
  auto last = e.requests("/sdapi/v1/txt2img").back().body;
  EXPECT_EQ(last["batch_size"], 1);
  EXPECT_GE(last["seed"].get<std::int64_t>(), 0);
  EXPECT_LT(last["seed"].get<std::int64_t>(), 2147483647);
  EXPECT_EQ((*again)[0].seed, last["seed"].get<std::int64_t>());
}

TEST(GenerateImage, EndpointInputsAndStrength) {
  Engine e;
  const std::map<std::string, std::string> kQuant = {
      {"z-image-turbo", "Q4_K"}, {"flux2-klein-4b", "Q4_0"}, {"qwen-image-edit", "Q2_K"}};
  struct Case {
    std::string model;
    std::optional<std::string> ref;
    std::vector<std::string> refs;
    std::optional<float> strength;
    std::string endpoint;
    J expect_key;  // init_images or extra_images
    J strength_sent;
  };
  const Case cases[] = {
      {"z-image-turbo", "", {"", "P"}, std::nullopt, "img2img", J::array({"P"}), 0.6000000238418579},
      {"z-image-turbo", "A", {"B"}, 0.0f, "img2img", J::array({"A"}), static_cast<double>(0.05f)},
      {"z-image-turbo", "A", {}, 3.0f, "img2img", J::array({"A"}), 1.0},
      {"flux2-klein-4b", "", {"", "P"}, 0.5f, "txt2img", J::array({"P"}), nullptr},
      {"flux2-klein-4b", "1", {"2", "3", "4", "5", "6"}, std::nullopt, "txt2img", J::array({"1", "2", "3", "4"}),
       nullptr},
      {"qwen-image-edit", std::nullopt, {"1", "2", "3", "4", "5", "6"}, 0.3f, "txt2img",
       J::array({"1", "2", "3", "4"}), nullptr},
  };
  std::string loaded;
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.model);
    if (c.model != loaded) {
      loaded = c.model;
      ASSERT_TRUE(e.run(c.model, kQuant.at(c.model)));
    }
    auto rq = picture();
    rq.ref_image = c.ref;
    rq.ref_images = c.refs;
    rq.strength = c.strength;
    auto n = e.requests().size();
    auto r = generate_image_job(rq, e.env());
    ASSERT_TRUE(r) << r.error();
    auto s = e.requests()[n];
    EXPECT_EQ(s.path, "/sdapi/v1/" + c.endpoint) << c.model;
    bool edit = c.endpoint == "txt2img";
    EXPECT_EQ(s.body[edit ? "extra_images" : "init_images"], c.expect_key) << c.model;
    EXPECT_FALSE(s.body.contains(edit ? "init_images" : "extra_images"));
    if (c.strength_sent.is_null()) EXPECT_FALSE(s.body.contains("denoising_strength"));
    else EXPECT_EQ(s.body["denoising_strength"].get<double>(), c.strength_sent.get<double>());
  }();
  // The edit-only model still loaded: no picture to edit, nothing sent.
  auto n = e.requests().size();
  auto r = generate_image_job(picture(), e.env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Qwen-Image-Edit 改图 只能改图，请先选一张要修改的图片");
  EXPECT_EQ(e.requests().size(), n);
}

TEST(GenerateImage, EngineAnswersBecomeTheirTexts) {
  Engine e;
  std::string long_text;
  for (int i = 0; i < 500; ++i) long_text += "错x";  // 1000 characters
  const std::string png_json = "\"" + kPngB64 + "\"";
  struct Case {
    std::string status, body;
    std::string want;  // the error's start; empty: pictures made
    bool exact;
  } cases[] = {
      {"500", long_text, "出图失败（HTTP 500）：" + long_text.substr(0, 150 * 4), true},
      {"200", R"({"images":[]})", "引擎没有返回图片，请查看画图日志", true},
      {"200", "{}", "出图结果解析失败：", false},
      {"200", R"({"images":["@@@"]})", "图片数据损坏：", false},
      // A data-URL head and blanks around the base64 text.
      {"200", R"({"images":["data:image/png;base64,)" + kPngB64 + R"(\n", " )" + kPngB64 + R"( "]})", "", false},
  };
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.body);
    e.set("FAKE_SD_PICTURE_STATUS", c.status);
    e.set("FAKE_SD_PICTURE_BODY", c.body);
    ASSERT_TRUE(e.run("z-image-turbo", "Q4_K"));
    auto r = generate_image_job(picture(), e.env());
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error();
      ASSERT_EQ(r->size(), 2u);
      for (auto& rec : *r) EXPECT_EQ(*read_file(rec.path), *base64_decode(kPngB64));
      return;
    }
    ASSERT_FALSE(r) << c.body;
    if (c.exact) EXPECT_EQ(r.error(), c.want);
    else EXPECT_TRUE(r.error().starts_with(c.want)) << r.error();
  }();
  EXPECT_EQ(load_image_records().size(), 2u);

  // A later bad picture of a batch: the written one keeps its record.
  e.set("FAKE_SD_PICTURE_BODY", "{\"images\":[" + png_json + ",\"not base64!\"]}");
  ASSERT_TRUE(e.run("z-image-turbo", "Q4_K"));
  auto r = generate_image_job(picture(2), e.env());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("图片数据损坏：")) << r.error();
  auto g = load_image_records();
  ASSERT_EQ(g.size(), 3u);
  EXPECT_TRUE(fs::exists(g[0].path));
  EXPECT_TRUE(g[0].path.ends_with("_1.png")) << g[0].path;

  stop_image_engine();
  EXPECT_EQ(generate_image_job(picture(), e.env()).error(), "画图模型还没加载好");
}

VideoRequest clip(std::uint32_t frames = 81) {
  VideoRequest r;
  r.prompt = "waves";
  r.width = r.height = 64;
  r.steps = 4;
  r.frames = frames;
  r.seed = 7;
  return r;
}

TEST(GenerateVideo, FramesFormatFallbackAndTheWork) {
  Engine e;
  ASSERT_TRUE(e.run("wan2.1-t2v-1.3b", "FP16"));
  auto png = *base64_decode(kPngB64);
  for (auto [frames, sent] : {std::pair{0u, 1u}, std::pair{600u, 481u}, std::pair{81u, 81u}}) [&] {
    SCOPED_TRACE("frames = " + ::testing::PrintToString(frames));
    auto n = e.requests("/sdcpp/v1/vid_gen").size();
    auto r = generate_video_job(clip(frames), e.env());
    ASSERT_TRUE(r) << r.error();
    auto subs = e.requests("/sdcpp/v1/vid_gen");
    ASSERT_EQ(subs.size(), n + 1);  // webm taken at once
    const J& b = subs.back().body;
    EXPECT_EQ(b["video_frames"], sent);
    EXPECT_EQ(b["output_format"], "webm");
    EXPECT_EQ(b["fps"], 16);
    EXPECT_EQ(b["seed"], 7);
    EXPECT_EQ(b["sample_params"], J::parse(R"({"sample_method":"euler","sample_steps":4,
                                                "guidance":{"txt_cfg":6.0},"flow_shift":3.0})"));
    EXPECT_FALSE(b.contains("lora"));
    const auto& rec = (*r)[0];
    EXPECT_EQ(rec.kind, "video");
    EXPECT_EQ(rec.frames, sent);  // what the engine made
    EXPECT_EQ(rec.fps, 16u);
    EXPECT_EQ(rec.seed, 7);
    EXPECT_EQ(rec.cfg_scale, 6.0f);
    EXPECT_EQ(rec.model, "Wan2.1 文生视频 1.3B FP16");
    EXPECT_EQ(fs::path(rec.path).extension(), ".webm");
    EXPECT_EQ(*read_file(rec.path), png);
    EXPECT_EQ(load_image_records().front().path, rec.path);
  }();
  EXPECT_EQ(load_image_records().size(), 3u);

  // A build that cannot write webm: refused with 400, then a whole second
  // attempt with webp, the LoRA list read again for it.
  e.set("FAKE_SD_VIDEO_FORMATS", "webp");
  e.set("FAKE_SD_LORAS", "anime");
  ASSERT_TRUE(e.run("wan2.1-t2v-1.3b", "FP16"));
  auto rq = clip();
  rq.loras = {{"anime", 0.5f, false}};
  auto n = e.requests().size();
  auto r = generate_video_job(rq, e.env());
  ASSERT_TRUE(r) << r.error();
  auto seen = e.requests();
  seen.erase(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(n));
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0].path, "/sdapi/v1/loras");
  EXPECT_EQ(seen[1].path, "/sdcpp/v1/vid_gen");
  EXPECT_EQ(seen[1].body["output_format"], "webm");
  EXPECT_EQ(seen[2].path, "/sdapi/v1/loras");
  EXPECT_EQ(seen[3].path, "/sdcpp/v1/vid_gen");
  EXPECT_EQ(seen[3].body["output_format"], "webp");
  EXPECT_EQ(seen[3].body["lora"], J::parse(R"([{"path":"anime.safetensors","multiplier":0.5,"is_high_noise":false}])"));
  EXPECT_EQ(fs::path((*r)[0].path).extension(), ".webp");  // the container the engine wrote

  // Neither format: the second refusal is the answer.
  e.set("FAKE_SD_VIDEO_FORMATS", "gif");
  ASSERT_TRUE(e.run("wan2.1-t2v-1.3b", "FP16"));
  auto refused = generate_video_job(clip(), e.env());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "提交视频任务失败（HTTP 400）：unsupported output_format: webp");
  EXPECT_EQ(load_image_records().size(), 4u);
}

TEST(GenerateVideo, CancelEndsTheJobWithItsText) {
  Engine e;
  e.set("FAKE_SD_JOB_POLLS", "1000000");
  ASSERT_TRUE(e.run("wan2.1-t2v-1.3b", "FP16"));
  auto job = std::async(std::launch::async, [&] { return generate_video_job(clip(), e.env()); });
  ASSERT_TRUE(e.asked("/sdcpp/v1/jobs/job-1"));  // polling
  cancel_video_job();
  if (job.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    stop_image_engine();  // ends the job, which would otherwise poll on
    FAIL() << "the cancelled job did not end";
  }
  auto r = job.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "已取消");
  EXPECT_TRUE(load_image_records().empty());
  cancel_video_job();  // nothing polled: nothing sent
  auto cancels = e.requests("/sdcpp/v1/jobs/job-1/cancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].method, "POST");
}

// The engine stopped from elsewhere (the page's stop) while the job polls:
// no exit code of its own, nothing known in its log.
// The engine stopped and started again between two polls (the page's stop,
// then a new start): the old job is gone with the old engine, and the poll
// ends instead of asking the new engine for it forever.
TEST(GenerateVideo, AnEngineReplacedBetweenPollsEndsTheJob) {
  Engine e;
  e.set("FAKE_SD_JOB_POLLS", "1000000");
  ASSERT_TRUE(e.run("wan2.1-t2v-1.3b", "FP16"));
  MediaEnv env = e.env();
  std::promise<void> replaced;
  std::shared_future<void> done = replaced.get_future().share();
  auto seen = std::make_shared<std::atomic<int>>(0);
  env.snapshot = [base = env.snapshot, done, seen] {
    if (seen->fetch_add(1) == 1) done.wait();  // the first poll looks only once the new engine runs
    return base();
  };
  auto job = std::async(std::launch::async, [&] { return generate_video_job(clip(), env); });
  for (int i = 0; i < 1000 && seen->load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(e.run("wan2.1-t2v-1.3b", "FP16"));
  replaced.set_value();
  if (job.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    stop_image_engine();  // ends the job, which would otherwise poll on
    FAIL() << "the job of the replaced engine did not end";
  }
  auto r = job.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("视频引擎中途退出了")) << r.error();
}

TEST(GenerateVideo, StopWhilePollingAndAFailedJob) {
  Engine e;
  e.set("FAKE_SD_JOB_POLLS", "1000000");
  ASSERT_TRUE(e.run("wan2.1-t2v-1.3b", "FP16"));
  auto job = std::async(std::launch::async, [&] { return generate_video_job(clip(), e.env()); });
  ASSERT_TRUE(e.asked("/sdcpp/v1/jobs/job-1"));
  stop_image_engine();
  auto r = job.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("视频引擎中途退出了：多半是显存或内存不够，也可能是引擎版本问题（可以在「设置」里更新画图引擎）。"
                                    "\n\n最后的日志：\n[Sarvenix] 画图引擎 master-1 · vulkan\n"))
      << r.error();

  e.set("FAKE_SD_JOB_POLLS", "2");
  e.set("FAKE_SD_JOB_FAIL", "decoding the video ran out of memory");
  ASSERT_TRUE(e.run("wan2.1-t2v-1.3b", "FP16"));
  EXPECT_EQ(generate_video_job(clip(), e.env()).error(), "视频生成失败：decoding the video ran out of memory");
  EXPECT_TRUE(load_image_records().empty());
}

TEST(GenerateVideo, EngineEndingMidJobIsExplainedFromItsLog) {
  Engine e;
  e.set("FAKE_SD_JOB_CRASH", "134");
  ASSERT_TRUE(e.run("wan2.1-t2v-1.3b", "FP16"));
  auto env = e.env();
  env.poll = std::chrono::milliseconds(0);  // the end seen as soon as it comes
  auto r = generate_video_job(clip(), env);
  ASSERT_FALSE(r);
  // The 8 newest lines the engine wrote before it ended, progress aside.
  EXPECT_EQ(r.error(),
            "视频引擎中途退出了（退出码 0x86）：显存或内存不够。可以换小一号的量化版本、缩短时长，"
            "关掉其他占显存的程序后再试。\n\n最后的日志：\n"
            "[ERROR] ggml_extend.hpp:1587 - wan: failed to allocate the compute buffer\n"
            "[ERROR] stable-diffusion.cpp:3190 - sampling failed\n"
            "ggml/src/ggml.c:1632: GGML_ASSERT(buf != NULL) failed\n"
            "[New LWP 4711]\n"
            "[Thread debugging using libthread_db enabled]\n"
            "0x00007f3a1c2e4c17 in __GI___wait4 () at ../sysdeps/unix/sysv/linux/wait4.c:30\n"
            "#0  0x00007f3a1c2e4c17 in __GI___wait4 ()\n"
            "#1  0x000055d1 in ggml_abort ()");
  EXPECT_EQ(image_exit_code(), 134);
  EXPECT_FALSE(image_engine_snapshot().running);
  EXPECT_TRUE(load_image_records().empty());
}

TEST(GenerateVideo, ExitReasons) {
  struct Case { std::vector<std::string> log; std::optional<int> code; std::string head; };
  const Case cases[] = {
      {{"x"}, 134, "视频引擎中途退出了（退出码 0x86）：引擎检测到错误后主动退出了"},
      {{"x"}, std::nullopt, "视频引擎中途退出了：多半是显存或内存不够"},
      {{"Unknown Model Architecture", "Out Of Memory"}, 1, "视频引擎中途退出了（退出码 0x1）：显存或内存不够"},
      {{"invalid tensor shape"}, 3, "视频引擎中途退出了（退出码 0x3）：模型文件和画图引擎不兼容"},
      {{"an illegal memory access"}, std::nullopt, "视频引擎中途退出了：显卡计算出错"},
  };
  for (const auto& c : cases) EXPECT_EQ(video_exit_report(c.log, c.code).rfind(c.head, 0), 0u) << c.head;
  // A single "|" is an ordinary line.
  auto r = video_exit_report({"a|b", "|x|", "|p|q"}, std::nullopt);
  EXPECT_EQ(r.substr(r.rfind("：\n") + 4), "a|b");
}

TEST(GenerateVideo, ModelNeedsAndRequestChecks) {
  Engine e;
  EXPECT_EQ(generate_video_job(clip(), e.env()).error(), "视频模型还没加载好");
  ASSERT_TRUE(e.run("z-image-turbo", "Q4_K"));
  EXPECT_EQ(generate_video_job(clip(), e.env()).error(), "当前加载的不是视频模型");
  ASSERT_TRUE(e.run("wan2.2-i2v-a14b", "Q3_K_M"));
  EXPECT_EQ(generate_video_job(clip(), e.env()).error(), "Wan2.2 图生视频 A14B 需要先上传一张图片当第一帧");
  EXPECT_TRUE(e.requests("/sdcpp/v1/vid_gen").empty());

  ASSERT_TRUE(e.run("minimax-h3-ref", "Q2_K"));
  auto rq = clip();
  rq.ref_images = {"", ""};
  EXPECT_EQ(generate_video_job(rq, e.env()).error(), "MiniMax-H3 多图参考视频 需要至少上传一张参考图片");
  rq.ref_images = {"1", "", "2", "3", "4", "5"};
  rq.init_image = "F";
  rq.end_image = "E";  // this model takes no last frame
  auto r = generate_video_job(rq, e.env());
  ASSERT_TRUE(r) << r.error();
  auto body = e.requests("/sdcpp/v1/vid_gen").back().body;
  EXPECT_EQ(body["ref_images"], J::array({"1", "2", "3", "4"}));
  EXPECT_EQ(body["init_image"], "F");
  EXPECT_FALSE(body.contains("end_image"));
  EXPECT_EQ(body["sample_params"]["flow_shift"], 12.0);
  EXPECT_EQ((*r)[0].fps, 24u);
}

// Answers no real engine gives, from a loopback server of the test's own.
struct StandIn {
  struct Seen {
    std::string method, path;
    J body;
  };
  httplib::Server srv;
  std::thread th;
  int port = 0;
  std::mutex mu;
  std::vector<Seen> seen;
  std::function<std::pair<int, std::string>(const std::string& path, const J& body)> answer;

  StandIn() {
    auto h = [this](const httplib::Request& rq, httplib::Response& rs) {
      J body = rq.body.empty() ? J() : J::parse(rq.body, nullptr, false);
      {
        std::lock_guard lk(mu);
        seen.push_back({rq.method, rq.path, body});
      }
      auto [st, text] = answer(rq.path, body);
      rs.status = st;
      rs.set_content(text, "application/json");
    };
    srv.Get(".*", h);
    srv.Post(".*", h);
    port = srv.bind_to_any_port("127.0.0.1");
    th = std::thread([this] { srv.listen_after_bind(); });
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~StandIn() {
    srv.stop();
    th.join();
  }
  std::vector<Seen> to(const std::string& path) {
    std::lock_guard lk(mu);
    std::vector<Seen> out;
    for (auto& s : seen)
      if (s.path == path) out.push_back(s);
    return out;
  }
};

struct Fixture {
  test::MediaDirs dirs;
  StandIn eng;
  std::optional<MediaModel> model;
  MediaEnv env() {
    MediaEnv e;
    e.snapshot = [this] {
      EngineView v;
      v.running = v.ready = true;
      v.model = "m";
      v.quant = "local:file-Q4.gguf";
      v.port = static_cast<std::uint16_t>(eng.port);
      return v;
    };
    e.find_model = [this](const std::string&) { return model; };
    e.poll = std::chrono::milliseconds(10);
    return e;
  }
};

// LoRA list items without a path, or named other than their file: the
// stand-in engine lists every LoRA by its file's stem and path.
TEST(GenerateImage, LorasResolvedAgainstTheEnginesList) {
  Fixture f;
  f.eng.answer = [](const std::string& path, const J&) {
    if (path == "/sdapi/v1/loras")
      return std::pair{200, std::string(R"([{"name":"other","path":"/l/detail-v2.safetensors"},{"name":"anime"}])")};
    return std::pair{200, J{{"images", {kPngB64}}}.dump()};
  };
  auto rq = picture();
  rq.loras = {{"detail-v2", 5.0f, false}, {"anime", -3.0f, true}};
  auto ok = generate_image_job(rq, f.env());
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ((*ok)[0].model, "image file-Q4.gguf");  // no table model, a local file
  auto body = f.eng.to("/sdapi/v1/txt2img").back().body;
  EXPECT_EQ(body["lora"], J::parse(R"([{"path":"/l/detail-v2.safetensors","multiplier":2.0,"is_high_noise":false},
                                       {"path":"anime","multiplier":-2.0,"is_high_noise":true}])"));
  rq.loras = {{"missing", 1.0f, false}};
  auto r = generate_image_job(rq, f.env());
  EXPECT_EQ(r.error(), "引擎没找到 LoRA「missing」。请确认它在 LoRA 文件夹里，然后重新启动画图 / 视频引擎再试");
  f.eng.answer = [](const std::string&, const J&) { return std::pair{404, std::string("{}")}; };
  r = generate_image_job(rq, f.env());
  EXPECT_EQ(r.error(), "当前的画图 / 视频引擎版本不支持 LoRA，请到「模型 → 画图 / 视频模型」点「检查更新」升级引擎");
}

// Acceptances without a job id, and 201 taken as a refusal.
TEST(GenerateVideo, SubmissionAnswersWithoutAJob) {
  Fixture f;
  MediaModel m;
  m.name = "Wan";
  m.kind = "video";
  f.model = m;
  struct Case { int status; std::string body, want; } cases[] = {
      {200, R"({"id":""})", "视频引擎没有返回任务编号"},
      {202, R"({"status":"queued"})", "视频引擎没有返回任务编号"},
      {201, R"({"id":"j1","message":"created"})", "提交视频任务失败（HTTP 201）：created"},
  };
  for (const auto& c : cases) {
    f.eng.answer = [&](const std::string&, const J&) { return std::pair{c.status, c.body}; };
    EXPECT_EQ(generate_video_job(clip(), f.env()).error(), c.want);
  }
  EXPECT_TRUE(f.eng.to("/sdcpp/v1/jobs/j1").empty());
}

TEST(Requests, ReaderMessagesAndDefaults) {
  auto ok = read_gen_request(J::parse(R"({"prompt":"p","width":1,"height":2,"steps":3,"cfg_scale":1.5,
                                          "loras":[{"name":"a"}],"ref_image":null})"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->seed, -1);
  EXPECT_EQ(ok->count, 1u);
  EXPECT_FLOAT_EQ(ok->loras[0].weight, 1.0f);
  EXPECT_EQ(read_gen_request(J::parse(R"({"prompt":"p","width":1,"height":2,"cfg_scale":1})")).error(),
            "missing field `steps`");
  EXPECT_EQ(read_video_request(J::parse(R"({"prompt":"p","width":-1})")).error(),
            "invalid value: integer `-1`, expected u32");
}

}  // namespace
}  // namespace sx
