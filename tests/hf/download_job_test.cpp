// The model download job against a loopback HuggingFace: listing failures,
// the group choice, split models, the projector, pause and resume.
#include <thread>

#include "download/side_files.hpp"
#include "hf/download_job.hpp"
#include "hf_fixture.hpp"
#include "util/atomic_file.hpp"
#include "util/digest.hpp"

namespace sx::test {
namespace {

using namespace std::chrono_literals;

LineDriverTiming quick() { return quick_line_timing(); }

std::vector<RecordedEvent> progress(TestApp& t, const std::string& status) {
  std::vector<RecordedEvent> out;
  for (auto& e : t.events.named("download-progress"))
    if (e.payload.value("status", "") == status) out.push_back(e);
  return out;
}

std::string body(const std::filesystem::path& p) { return read_file(p).value_or("<missing>"); }

TEST(PlanTargets, GroupChoiceSplitPartsProjectorAndDestinations) {
  std::vector<RepoFile> listing = {
      {"m-Q4_K_M.gguf", 500}, {"m-Q4_K_S.gguf", 400},   {"m-UD-Q4_K_XL.gguf", 600},
      {"sub/m-Q2_K.gguf", 100}, {"mmproj-m-f32.gguf", 9}, {"mmproj-m-f16.gguf", 8},
      {"q8/m-Q8_0-00002-of-00002.gguf", 700}, {"q8/m-Q8_0-00001-of-00002.gguf", 800},
  };
  struct Case {
    std::string quant;
    bool vision;
    std::vector<std::string> paths;
  } cases[] = {
      {"Q4_K_M", false, {"m-Q4_K_M.gguf"}},
      {"q4_k_m", false, {"m-Q4_K_M.gguf"}},
      {"Q4_K", false, {"m-Q4_K_S.gguf"}},  // the smallest Q4_K_* group
      {"", false, {"sub/m-Q2_K.gguf"}},    // the smallest of all
      {"ud-q4_k_xl", true, {"m-UD-Q4_K_XL.gguf", "mmproj-m-f16.gguf"}},
      {"Q8_0", false, {"q8/m-Q8_0-00001-of-00002.gguf", "q8/m-Q8_0-00002-of-00002.gguf"}},
  };
  for (auto& c : cases) [&] {
    SCOPED_TRACE(c.quant);
    auto t = plan_targets(listing, "/models", "o/r", c.quant, c.vision);
    ASSERT_TRUE(t) << c.quant << ": " << t.error();
    std::vector<std::string> got;
    for (auto& x : *t) got.push_back(x.path);
    EXPECT_EQ(got, c.paths) << c.quant;
    for (auto& x : *t) {
      EXPECT_EQ(x.repo, "o/r");
      EXPECT_EQ(x.dest.parent_path(), std::filesystem::path("/models/o__r")) << x.path;
    }
  }();
  auto none = plan_targets(listing, "/models", "o/r", "IQ1_S", false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "这个仓库里没有 IQ1_S 量化的文件");
  // A projector asked for where the repository has none: the model alone.
  auto plain = plan_targets({{"m-Q4_0.gguf", 1}}, "/models", "o/r", "Q4_0", true);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->size(), 1u);
}

TEST(PlanTargets, SameNameFromTwoFoldersNeverSharesADestination) {
  std::vector<RepoFile> listing = {
      {"a/x-Q8_0-00001-of-00002.gguf", 1}, {"b/x-Q8_0-00001-of-00002.gguf", 2},
      {"a/x-Q8_0-00002-of-00002.gguf", 3},
  };
  auto t = plan_targets(listing, "/models", "o/r", "Q8_0", false);
  ASSERT_TRUE(t) << t.error();
  ASSERT_EQ(t->size(), 3u);
  EXPECT_EQ((*t)[0].dest, "/models/o__r/a/x-Q8_0-00001-of-00002.gguf");
  EXPECT_EQ((*t)[1].dest, "/models/o__r/a/x-Q8_0-00002-of-00002.gguf");
  EXPECT_EQ((*t)[2].dest, "/models/o__r/b/x-Q8_0-00001-of-00002.gguf");

  // Folders that climb out of the repository folder are refused.
  auto bad = plan_targets({{"../x-Q8_0-00001-of-00002.gguf", 1}, {"x-Q8_0-00001-of-00002.gguf", 1}},
                          "/models", "o/r", "Q8_0", false);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("不安全"), std::string::npos) << bad.error();
}

TEST(DownloadJob, ListingFailuresArePublishedOnce) {
  struct Case {
    int status;
    std::string text;
  } cases[] = {
      {401, "这个仓库需要授权：请先在 HuggingFace 网页上同意模型协议，并在设置里填写 HF 令牌"},
      {403, "这个仓库需要授权：请先在 HuggingFace 网页上同意模型协议，并在设置里填写 HF 令牌"},
      {404, "找不到仓库 o/r"},
      {418, "获取文件列表失败：HTTP 418"},
  };
  for (auto& c : cases) [&] {
    SCOPED_TRACE(c.status);
    HfApp a;
    a.hf.api("models/o/r?blobs=true", c.status, "{}");
    auto r = download_job(a.t.app, "o/r", "Q4_K_M", false, quick());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
    auto errs = progress(a.t, "error");
    ASSERT_EQ(errs.size(), 1u) << c.status;
    EXPECT_EQ(errs[0].payload["id"], "o/r:Q4_K_M");
    EXPECT_EQ(errs[0].payload["message"], c.text);
  }();
  HfApp a;
  a.hf.api("models/o/r?blobs=true", 200, R"({"siblings":[{"rfilename":"x.gguf","size":1,"size":2}]})");
  auto r = download_job(a.t.app, "o/r", "Q4_K_M", false, quick());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("解析文件列表失败：")) << r.error();
}

// The start-up check ran while the network was down and found HuggingFace
// unreachable; the network came up later. A download checks again before it
// chooses its lines, and the page learns the new status.
TEST(DownloadJob, NetworkDownAtStartIsCheckedAgainWhenADownloadStarts) {
  LoopbackServer closed([](const LoopRequest&, LoopConn&) {});
  const std::string nowhere = closed.url("");
  closed.stop();
  ScopedEnv gh("SARVENIX_GITHUB_API", nowhere);
  ScopedEnv mirror("SARVENIX_HF_MIRROR", nowhere);
  for (const char* mode : {"auto", "off"}) [&] {
    SCOPED_TRACE(mode);
    HfApp a;
    a.t.state.settings.hf_mirror = mode;
    a.t.state.net_status = NetStatus{false, false, false, true};
    a.hf.api("models?limit=1", 200, "[]");
    const std::string data = model_bytes(1100000, 5);
    a.hf.repo("o/r", {{"m-Q4_K_M.gguf", {data, true}}});
    auto r = download_job(a.t.app, "o/r", "Q4_K_M", false, quick());
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(body(*r) == data);
    EXPECT_TRUE(cached_network_status(a.t.state).hf_ok);
    auto shown = a.t.events.named("net-status");
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].payload["hf_ok"], true);
  }();
}

TEST(DownloadJob, UnsafeRepositoryIdsNeverReachTheServer) {
  for (const char* id : {"../o", "o/..", "o/r/x", "o/r?x=1", "o"}) [&] {
    SCOPED_TRACE("id = " + ::testing::PrintToString(id));
    HfApp a;
    auto r = download_job(a.t.app, id, "Q4_K_M", false, quick());
    ASSERT_FALSE(r) << id;
    EXPECT_TRUE(r.error().starts_with("仓库名不对：")) << r.error();
    EXPECT_TRUE(a.hf.srv.requests().empty()) << id;
    EXPECT_FALSE(std::filesystem::exists(a.dir / "models")) << id;
  }();
}

TEST(DownloadJob, SplitModelWithProjectorLandsInTheRepositoryFolder) {
  HfApp a;
  std::string p1 = model_bytes(1100000, 1), p2 = model_bytes(1200000, 2), mm = model_bytes(1050000, 3);
  a.hf.repo("o/Model-GGUF", {{"q8/m-Q8_0-00002-of-00002.gguf", {p2, true}},
                             {"q8/m-Q8_0-00001-of-00002.gguf", {p1, false}},
                             {"mmproj-F16.gguf", {mm, true}}});
  auto r = download_job(a.t.app, "o/Model-GGUF", "q8_0", true, quick());
  ASSERT_TRUE(r) << r.error();
  auto folder = a.repo_dir("o__Model-GGUF");
  EXPECT_EQ(*r, (folder / "m-Q8_0-00001-of-00002.gguf").string());
  EXPECT_TRUE(body(folder / "m-Q8_0-00001-of-00002.gguf") == p1);
  EXPECT_TRUE(body(folder / "m-Q8_0-00002-of-00002.gguf") == p2);
  EXPECT_TRUE(body(folder / "mmproj-F16.gguf") == mm);
  EXPECT_TRUE(progress(a.t, "error").empty());
  auto done = progress(a.t, "done");
  ASSERT_FALSE(done.empty());
  EXPECT_EQ(done.back().payload["id"], "o/Model-GGUF:q8_0");
  EXPECT_EQ(done.back().payload["file_count"], 3);
}

// The listing names the content of each file: a file the lines give that
// is not that content is never installed, and the job says so plainly.
TEST(DownloadJob, OnlyTheListedContentIsInstalled) {
  const std::string m = model_bytes(1100000, 4), other = model_bytes(1100000, 5);
  auto sha = [](const std::string& d) {
    Sha256 h;
    h.add(d.data(), d.size());
    return h.hex();
  };
  for (bool right : {true, false}) [&] {
    SCOPED_TRACE(right ? "the listed file" : "another file");
    HfApp a;
    a.hf.repo("o/M-GGUF", {{"m-Q4_K_M.gguf", {m, true, sha(right ? m : other)}}});
    auto r = download_job(a.t.app, "o/M-GGUF", "Q4_K_M", false, quick());
    auto file = a.repo_dir("o__M-GGUF") / "m-Q4_K_M.gguf";
    bool checked = false;
    for (auto& e : progress(a.t, "downloading")) checked = checked || e.payload["message"] == "校验文件…";
    EXPECT_TRUE(checked);
    if (right) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(body(file) == m);
      return;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kNotTheListedFile);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(std::filesystem::exists(part_path(file)));
    // Fetched twice from its first byte, then given up.
    EXPECT_EQ(a.hf.requests_for("/o/M-GGUF/resolve/").size(), 2u);
  }();
}

TEST(DownloadJob, PauseGivesCancelledWithoutAnErrorAndTheNextCallResumes) {
  HfApp a;
  std::string data = model_bytes(3 << 20, 4);
  a.hf.repo("o/r", {{"m-Q4_K_M.gguf", {data, true}}});
  a.hf.rate = 1 << 20;  // three seconds: time to pause
  auto timing = quick();
  timing.download.slow_grace = 60s;
  std::thread pauser([&] {
    a.t.events.wait_for([](const RecordedEvent& e) {
      return e.name == "download-progress" && e.payload.value("done", 0) > 0;
    });
    cancel_download(a.t.state, "o/r:Q4_K_M");
  });
  auto r = download_job(a.t.app, "o/r", "Q4_K_M", false, timing);
  pauser.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "已取消");
  EXPECT_TRUE(progress(a.t, "error").empty());
  EXPECT_FALSE(progress(a.t, "cancelled").empty());
  auto folder = a.repo_dir("o__r");
  auto part = part_path(folder / "m-Q4_K_M.gguf");
  ASSERT_TRUE(std::filesystem::exists(part));
  auto kept = std::filesystem::file_size(part);
  EXPECT_GT(kept, 0u);

  a.hf.rate = 0;
  a.hf.srv.clear_requests();
  auto again = download_job(a.t.app, "o/r", "Q4_K_M", false, timing);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(body(folder / "m-Q4_K_M.gguf") == data);
  auto gets = a.hf.requests_for("/o/r/resolve/main/");
  // The stand-in gives no tag that could vouch for the part: a few small
  // ranges of it are compared first, then only the rest is asked for.
  ASSERT_GE(gets.size(), 2u);
  ASSERT_LE(gets.size(), 6u);
  EXPECT_EQ(gets.front().header("Range").value_or(""),
            "bytes=" + std::to_string(kept - 4096) + "-" + std::to_string(kept - 1));
  for (std::size_t k = 1; k + 1 < gets.size(); ++k) {
    auto h = gets[k].header("Range").value_or("");
    ASSERT_TRUE(h.starts_with("bytes=") && h.back() != '-') << h;
    EXPECT_LT(std::stoull(h.substr(h.find('-') + 1)), kept) << h;
  }
  EXPECT_EQ(gets.back().header("Range").value_or(""), "bytes=" + std::to_string(kept) + "-");
}

// A job of o/r:Q4_K_M whose file comes at 1 MiB/s, run on its own thread;
// returns once its first bytes have arrived.
std::thread start_slow_job(HfApp& a, const std::string& data, const LineDriverTiming& timing,
                           std::expected<std::string, std::string>& result) {
  a.hf.repo("o/r", {{"m-Q4_K_M.gguf", {data, true}}});
  a.hf.rate = 1 << 20;
  std::thread t([&a, &timing, &result] { result = download_job(a.t.app, "o/r", "Q4_K_M", false, timing); });
  EXPECT_TRUE(a.t.events.wait_for([](const RecordedEvent& e) {
    return e.name == "download-progress" && e.payload.value("done", 0) > 0;
  }));
  return t;
}

// A second start of an id that is downloading is refused before it touches
// the running job: no "error" record under the id, and the pause button
// still stops the first job.
TEST(DownloadJob, RefusedSecondStartLeavesTheRunningJobPausable) {
  HfApp a;
  std::string data = model_bytes(3 << 20, 5);
  auto timing = quick();
  timing.download.slow_grace = 60s;
  std::expected<std::string, std::string> first;
  std::thread runner = start_slow_job(a, data, timing, first);

  auto second = download_job(a.t.app, "o/r", "Q4_K_M", false, timing);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kDownloadBusyText);
  EXPECT_TRUE(progress(a.t, "error").empty());

  cancel_download(a.t.state, "o/r:Q4_K_M");
  runner.join();
  // Stopped: not run to its end, which would have answered with the file.
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "已取消");
  EXPECT_FALSE(std::filesystem::exists(a.repo_dir("o__r") / "m-Q4_K_M.gguf"));
  EXPECT_TRUE(std::filesystem::exists(part_path(a.repo_dir("o__r") / "m-Q4_K_M.gguf")));
  EXPECT_TRUE(progress(a.t, "error").empty());

  // Once that job has ended the id takes a new one, which resumes.
  a.hf.rate = 0;
  auto again = download_job(a.t.app, "o/r", "Q4_K_M", false, timing);
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(body(a.repo_dir("o__r") / "m-Q4_K_M.gguf") == data);
}

// A job paused a moment ago is still letting go: a new start waits for it
// instead of being refused.
TEST(DownloadJob, StartRightAfterAPauseWaitsForThePausedJob) {
  HfApp a;
  std::string data = model_bytes(3 << 20, 6);
  auto timing = quick();
  timing.download.slow_grace = 60s;
  std::expected<std::string, std::string> first;
  std::thread runner = start_slow_job(a, data, timing, first);
  cancel_download(a.t.state, "o/r:Q4_K_M");
  a.hf.rate = 0;
  auto again = download_job(a.t.app, "o/r", "Q4_K_M", false, timing);
  runner.join();
  EXPECT_EQ(first.error(), "已取消");
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(body(a.repo_dir("o__r") / "m-Q4_K_M.gguf") == data);
}

}  // namespace
}  // namespace sx::test
