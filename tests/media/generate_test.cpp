// Picture and video jobs against a loopback stand-in of the engine's HTTP
// interface.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "imagegen/gallery.hpp"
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

// The engine's HTTP side: each route answers what the test sets, and every
// request is recorded.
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
  std::vector<Seen> requests() {
    std::lock_guard lk(mu);
    return seen;
  }
  std::vector<Seen> to(const std::string& path) {
    std::vector<Seen> out;
    for (auto& s : requests())
      if (s.path == path) out.push_back(s);
    return out;
  }
};

struct Fixture {
  test::MediaDirs dirs;
  StandIn eng;
  std::optional<MediaModel> model;
  std::atomic<bool> running{true};
  std::vector<std::string> log;
  std::optional<int> code;
  MediaEnv env() {
    MediaEnv e;
    e.snapshot = [this] {
      EngineView v;
      v.running = running;
      v.ready = true;
      v.model = "m";
      v.quant = "local:file-Q4.gguf";
      v.port = static_cast<std::uint16_t>(eng.port);
      return v;
    };
    e.find_model = [this](const std::string&) { return model; };
    e.log = [this] { return log; };
    e.exit_code = [this] { return code; };
    e.poll = std::chrono::milliseconds(10);
    return e;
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

std::string images_answer(int n, const std::string& head = "data:image/png;base64,") {
  J imgs = J::array();
  for (int i = 0; i < n; ++i) imgs.push_back(head + kPngB64 + (i % 2 ? "\n" : ""));
  return J{{"images", imgs}}.dump();
}

TEST(GenerateImage, BatchSeedsFilesAndRecords) {
  Fixture f;
  f.eng.answer = [](const std::string&, const J& b) {
    return std::pair{200, images_answer(b["batch_size"].get<int>() == 4 ? 3 : 1)};
  };
  auto r = generate_image_job(picture(9), f.env());
  ASSERT_TRUE(r) << r.error();
  auto posts = f.eng.to("/sdapi/v1/txt2img");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body["batch_size"], 4);
  EXPECT_EQ(posts[0].body["seed"], 42);
  EXPECT_EQ(posts[0].body["negative_prompt"], "");
  EXPECT_TRUE(f.eng.to("/sdapi/v1/loras").empty());
  ASSERT_EQ(r->size(), 3u);
  auto png = *base64_decode(kPngB64);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*r)[i].seed, 42 + static_cast<int>(i));
    EXPECT_EQ(*read_file((*r)[i].path), png);
    EXPECT_EQ(fs::path((*r)[i].path).filename(),
              "Sarvenix_" + std::to_string((*r)[0].time) + "_" + std::to_string(i + 1) + ".png");
    EXPECT_EQ((*r)[i].time, (*r)[0].time);
    EXPECT_EQ((*r)[i].model, "image file-Q4.gguf");
  }
  auto g = load_image_records();
  ASSERT_EQ(g.size(), 3u);
  EXPECT_EQ(g[0].path, (*r)[0].path);

  auto again = generate_image_job(picture(0, -1), f.env());
  ASSERT_TRUE(again);
  auto last = f.eng.to("/sdapi/v1/txt2img").back().body;
  EXPECT_EQ(last["batch_size"], 1);
  EXPECT_GE(last["seed"].get<std::int64_t>(), 0);
  EXPECT_LT(last["seed"].get<std::int64_t>(), 2147483647);
  EXPECT_EQ(load_image_records().front().path, (*again)[0].path);  // newest in front
}

TEST(GenerateImage, EndpointInputsAndStrength) {
  Fixture f;
  f.eng.answer = [](const std::string&, const J&) { return std::pair{200, images_answer(1)}; };
  struct Case {
    bool edit;
    std::optional<std::string> ref;
    std::vector<std::string> refs;
    std::optional<float> strength;
    std::string endpoint;
    J expect_key;  // init_images or extra_images
    J strength_sent;
  };
  const Case cases[] = {
      {false, "", {"", "P"}, std::nullopt, "img2img", J::array({"P"}), 0.6000000238418579},
      {false, "A", {"B"}, 0.0f, "img2img", J::array({"A"}), static_cast<double>(0.05f)},
      {false, "A", {}, 3.0f, "img2img", J::array({"A"}), 1.0},
      {true, "", {"", "P"}, 0.5f, "txt2img", J::array({"P"}), nullptr},
      {true, "1", {"2", "3", "4", "5", "6"}, std::nullopt, "txt2img", J::array({"1", "2", "3", "4"}), nullptr},
  };
  for (const auto& c : cases) {
    MediaModel m;
    m.name = "Edit";
    m.edit = c.edit;
    f.model = m;
    auto rq = picture();
    rq.ref_image = c.ref;
    rq.ref_images = c.refs;
    rq.strength = c.strength;
    auto n = f.eng.requests().size();
    ASSERT_TRUE(generate_image_job(rq, f.env()));
    auto s = f.eng.requests()[n];
    EXPECT_EQ(s.path, "/sdapi/v1/" + c.endpoint);
    EXPECT_EQ(s.body[c.edit ? "extra_images" : "init_images"], c.expect_key);
    if (c.strength_sent.is_null()) EXPECT_FALSE(s.body.contains("denoising_strength"));
    else EXPECT_EQ(s.body["denoising_strength"].get<double>(), c.strength_sent.get<double>());
  }
  MediaModel only;
  only.name = "Kontext";
  only.edit = only.edit_only = true;
  f.model = only;
  auto r = generate_image_job(picture(), f.env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Kontext 只能改图，请先选一张要修改的图片");
}

TEST(GenerateImage, EngineFailuresBecomeTheirTexts) {
  Fixture f;
  std::string long_text;
  for (int i = 0; i < 500; ++i) long_text += "错x";
  struct Case { int status; std::string body; std::string want; };
  const Case cases[] = {
      {500, long_text, "出图失败（HTTP 500）：" + long_text.substr(0, 150 * 4)},
      {200, R"({"images":[]})", "引擎没有返回图片，请查看画图日志"},
      {200, "{}", "出图结果解析失败："},
      {200, R"({"images":["@@@"]})", "图片数据损坏："},
  };
  for (const auto& c : cases) {
    f.eng.answer = [&](const std::string&, const J&) { return std::pair{c.status, c.body}; };
    auto r = generate_image_job(picture(), f.env());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().rfind(c.want, 0), 0u) << r.error();
    if (c.status == 500) {
      EXPECT_EQ(r.error(), c.want);
    }
  }
  EXPECT_TRUE(load_image_records().empty());
  f.running = false;
  auto r = generate_image_job(picture(), f.env());
  EXPECT_EQ(r.error(), "画图模型还没加载好");
}

TEST(GenerateImage, ALaterBadPictureKeepsTheRecordsOfTheWrittenOnes) {
  Fixture f;
  f.eng.answer = [](const std::string&, const J&) {
    return std::pair{200, J{{"images", {kPngB64, "not base64!"}}}.dump()};
  };
  auto r = generate_image_job(picture(2), f.env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("图片数据损坏：", 0), 0u);
  auto g = load_image_records();
  ASSERT_EQ(g.size(), 1u);
  EXPECT_TRUE(fs::exists(g[0].path));
}

TEST(GenerateImage, LorasResolvedAgainstTheEnginesList) {
  Fixture f;
  f.eng.answer = [](const std::string& path, const J&) {
    if (path == "/sdapi/v1/loras")
      return std::pair{200, std::string(R"([{"name":"other","path":"/l/detail-v2.safetensors"},{"name":"anime"}])")};
    return std::pair{200, images_answer(1)};
  };
  auto rq = picture();
  rq.loras = {{"detail-v2", 5.0f, false}, {"anime", -3.0f, true}};
  ASSERT_TRUE(generate_image_job(rq, f.env()));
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

MediaModel video_model() {
  MediaModel m;
  m.name = "Wan";
  m.kind = "video";
  m.sampler = "euler";
  m.cfg = 5;
  m.flow_shift = 3;
  m.fps = 16;
  return m;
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

std::string done_answer(const std::string& extra = "") {
  return R"({"status":"completed","result":{"b64_json":")" + kPngB64 + "\"" + extra + "}}";
}

TEST(GenerateVideo, FramesFormatFallbackAndTheWork) {
  Fixture f;
  f.model = video_model();
  std::atomic<int> submits{0};
  f.eng.answer = [&](const std::string& path, const J& b) {
    if (path == "/sdcpp/v1/vid_gen") {
      if (b["output_format"] == "webm" && b["video_frames"] == 481) return std::pair{400, std::string(R"({"error":"no webm"})")};
      return std::pair{202, std::string(R"({"id":"j1"})")};
    }
    if (++submits < 3) return std::pair{200, std::string(R"({"status":"running"})")};
    return std::pair{200, done_answer(R"(,"frame_count":33)")};
  };
  for (auto [frames, sent] : {std::pair{0u, 1}, std::pair{600u, 481}, std::pair{81u, 81}}) {
    submits = 0;
    auto n = f.eng.to("/sdcpp/v1/vid_gen").size();
    auto r = generate_video_job(clip(frames), f.env());
    ASSERT_TRUE(r) << r.error();
    auto subs = f.eng.to("/sdcpp/v1/vid_gen");
    EXPECT_EQ(subs[n].body["video_frames"], sent);
    EXPECT_EQ(subs.back().body["sample_params"]["flow_shift"], 3.0);
    EXPECT_EQ(subs.back().body["fps"], 16);
    const auto& rec = (*r)[0];
    EXPECT_EQ(rec.kind, "video");
    EXPECT_EQ(rec.frames, 33u);
    EXPECT_EQ(rec.fps, 16u);
    EXPECT_EQ(rec.seed, 7);
    EXPECT_EQ(fs::path(rec.path).extension(), ".webm");
    if (frames == 600) {
      ASSERT_EQ(subs.size() - n, 2u);  // the webm attempt, then webp
      EXPECT_EQ(subs[n + 1].body["output_format"], "webp");
    }
  }
  EXPECT_EQ(load_image_records().size(), 3u);

  f.eng.answer = [](const std::string&, const J&) { return std::pair{400, std::string(R"({"error":"bad size"})")}; };
  auto r = generate_video_job(clip(), f.env());
  EXPECT_EQ(r.error(), "提交视频任务失败（HTTP 400）：bad size");
}

TEST(GenerateVideo, CancelEndsTheJobWithItsText) {
  Fixture f;
  f.model = video_model();
  std::atomic<bool> cancelled{false};
  f.eng.answer = [&](const std::string& path, const J&) {
    if (path == "/sdcpp/v1/vid_gen") return std::pair{200, std::string(R"({"id":"j9"})")};
    if (path == "/sdcpp/v1/jobs/j9/cancel") {
      cancelled = true;
      return std::pair{200, std::string("{}")};
    }
    return std::pair{200, std::string(cancelled ? R"({"status":"cancelled"})" : R"({"status":"queued"})")};
  };
  auto job = std::async(std::launch::async, [&] { return generate_video_job(clip(), f.env()); });
  while (f.eng.to("/sdcpp/v1/jobs/j9").empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  cancel_video_job();
  auto r = job.get();
  EXPECT_EQ(r.error(), "已取消");
  EXPECT_TRUE(load_image_records().empty());
  cancel_video_job();  // nothing polled: nothing sent
  EXPECT_EQ(f.eng.to("/sdcpp/v1/jobs/j9/cancel").size(), 1u);
}

TEST(GenerateVideo, EngineEndingMidJobIsExplainedFromItsLog) {
  Fixture f;
  f.model = video_model();
  f.code = 134;
  f.log = {"loading", "a", "b", "c", "d", "e", "f", "CUDA error: out of memory", "g",
           "|=====     | 3/20 - 1.2s/it", "|====== | 4/20"};
  f.eng.answer = [&](const std::string& path, const J&) {
    if (path == "/sdcpp/v1/vid_gen") {
      f.running = false;
      return std::pair{200, std::string(R"({"id":"j2"})")};
    }
    return std::pair{200, std::string(R"({"status":"running"})")};
  };
  auto r = generate_video_job(clip(), f.env());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "视频引擎中途退出了（退出码 0x86）：显存或内存不够。可以换小一号的量化版本、缩短时长，"
            "关掉其他占显存的程序后再试。\n\n最后的日志：\na\nb\nc\nd\ne\nf\nCUDA error: out of memory\ng");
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
  Fixture f;
  f.eng.answer = [](const std::string& path, const J&) {
    if (path == "/sdcpp/v1/vid_gen") return std::pair{200, std::string(R"({"id":""})")};
    return std::pair{200, std::string("{}")};
  };
  f.model = std::nullopt;
  EXPECT_EQ(generate_video_job(clip(), f.env()).error(), "当前加载的不是视频模型");
  auto m = video_model();
  m.edit_only = true;
  f.model = m;
  EXPECT_EQ(generate_video_job(clip(), f.env()).error(), "Wan 需要先上传一张图片当第一帧");
  m.edit_only = false;
  m.refs = 4;
  f.model = m;
  auto rq = clip();
  rq.ref_images = {"", ""};
  EXPECT_EQ(generate_video_job(rq, f.env()).error(), "Wan 需要至少上传一张参考图片");
  rq.ref_images = {"1", "", "2", "3", "4", "5"};
  rq.end_image = "E";
  EXPECT_EQ(generate_video_job(rq, f.env()).error(), "视频引擎没有返回任务编号");
  auto body = f.eng.to("/sdcpp/v1/vid_gen").back().body;
  EXPECT_EQ(body["ref_images"], J::array({"1", "2", "3", "4"}));
  EXPECT_FALSE(body.contains("end_image"));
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
