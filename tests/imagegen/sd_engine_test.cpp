// The image engine's record, its online install against loopback stand-ins of
// the release sources, and the import of hand-downloaded release archives.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/app_state.hpp"
#include "download/progress.hpp"
#include "imagegen/sd_engine_record.hpp"
#include "imagegen/sd_import.hpp"
#include "imagegen/sd_install.hpp"
#include "support/archive_writer.hpp"
#include "support/loopback_server.hpp"
#include "support/test_app.hpp"
#include "util/atomic_file.hpp"
#include "util/digest.hpp"
#include "util/hosts.hpp"

namespace fs = std::filesystem;
using sx::Asset;
using sx::Release;
using sx::test::LoopbackServer;
using sx::test::LoopConn;
using sx::test::LoopRequest;
using sx::test::ScopedEnv;
using sx::test::TempDir;

namespace {

const std::string kRepoPath = "/leejet/stable-diffusion.cpp/releases/download/";

// A missing or unreadable file reads as an empty string, so a comparison with the expected text
// fails instead of dereferencing an empty optional.
std::string file_text(const fs::path& p) {
  auto t = sx::read_file(p);
  return t ? *t : std::string();
}

// A release zip with sd-server under build/bin (or without it).
std::string make_zip(const fs::path& p, bool with_server = true, const std::string& extra = "libstable-diffusion.so") {
  // The attributes are Unix file modes: 0100644 is a regular file without execute bits, while
  // sd-server below gets 0100755. Without the server the zip is still valid and not empty, so an
  // install fails at the search for sd-server and not at unpacking.
  std::vector<sx::test::ZipEntry> e{{"build/bin/" + extra, "lib", ZIP_OPSYS_UNIX, sx::test::unix_attrs(0100644)}};
  if (with_server)
    e.push_back({"build/bin/sd-server", "#!/bin/sh\n", ZIP_OPSYS_UNIX, sx::test::unix_attrs(0100755)});
  // EXPECT, not ASSERT: a fatal assertion returns void and does not compile in a function that
  // returns a value.
  EXPECT_TRUE(sx::test::write_zip(p, e));
  return file_text(p);
}

// Size 1 and the absent digest are fillers: AssetChoice, the one caller, picks by name and
// downloads nothing.
Asset asset(const std::string& name, const std::string& tag) {
  return Asset{name, sx::host_github() + kRepoPath + tag + "/" + name, 1, std::nullopt};
}

// The three release sources as loopback servers; GitHub serves the listing
// and the packages of every asset named in `packages`.
struct World {
  // Member order matters. The folder comes first because the environment points into it, the
  // servers come before the variables that carry their URLs, and the app comes after both.
  // Destruction runs backwards, so the app goes while its servers, environment and folder still
  // exist.
  TempDir tmp;
  ScopedEnv home{"HOME", (tmp / "home").string()};
  ScopedEnv xdg{"XDG_DATA_HOME", (tmp / "xdg").string()};

  std::string tag = "master-123-abc";
  // For the vulkan backend only the last name fits: the first has no vulkan in it, the second is
  // arm64 and the third is a tar.gz. Tests refer to the chosen one as names[3].
  std::vector<std::string> names = {"sd-master-123-abc-bin-Linux-Ubuntu-24.04-x86_64.zip",
                                    "sd-master-123-abc-bin-linux-arm64-vulkan.zip",
                                    "sd-master-123-abc-bin-Linux-Ubuntu-24.04-x86_64-vulkan.tar.gz",
                                    "sd-master-123-abc-bin-Linux-Ubuntu-24.04-x86_64-vulkan.zip"};
  // The bytes served for a package. Tests may replace or extend them after construction, but
  // before install() starts the requests that read them.
  std::string package;
  std::optional<std::string> digest;
  // Counts requests for packages, not for the listing, so 0 after a failed install shows that it
  // stopped before any download. It is atomic because the handler runs while the test's own thread
  // is inside install().
  std::atomic<int> file_requests{0};
  std::atomic<std::uint64_t> rate{0};

  // Built anew for each request, so a tag, name, package or digest changed after construction
  // still reaches the installer. The stated size is taken from the package and therefore agrees
  // with the body served.
  std::string listing() {
    nlohmann::json assets = nlohmann::json::array();
    for (auto& n : names) {
      nlohmann::json a = {{"name", n},
                          {"browser_download_url", sx::host_github() + kRepoPath + tag + "/" + n},
                          {"size", package.size()}};
      // The field is left out when no digest is set, which gives the installer a listing with
      // nothing to compare against.
      if (digest) a["digest"] = "sha256:" + *digest;
      assets.push_back(a);
    }
    // The explicit array() keeps the outer level a list holding one release. The inner braces
    // become an object because each element is a pair that starts with a string.
    return nlohmann::json::array({{{"tag_name", tag}, {"assets", assets}}}).dump();
  }

  LoopbackServer gh_api{[this](const LoopRequest& r, LoopConn& c) {
    // The whole target is compared, query included, so a request with another page size gets the
    // 404.
    if (r.target == "/repos/leejet/stable-diffusion.cpp/releases?per_page=8")
      return sx::test::serve_status(c, 200, listing());
    sx::test::serve_status(c, 404, "no");
  }};
  LoopbackServer gh_web{[this](const LoopRequest& r, LoopConn& c) {
    // Any path under the prefix gets the same bytes, whatever tag or file name follows it.
    if (r.target.starts_with(kRepoPath)) {
      ++file_requests;
      sx::test::BlobAnswer b;
      b.rate = rate;
      b.piece = 4096;
      return sx::test::serve_blob(r, c, package, b);
    }
    sx::test::serve_status(c, 404, "no");
  }};
  // The copy on ModelScope answers, but with no image engine in it.
  LoopbackServer ms{[](const LoopRequest&, LoopConn& c) {
    sx::test::serve_status(c, 200, R"([{"tag_name":"b1","assets":[{"name":"llama-b1.zip","browser_download_url":"x","size":1}]}])");
  }};
  ScopedEnv e_api{"SARVENIX_GITHUB_API", gh_api.url("")};
  ScopedEnv e_web{"SARVENIX_GITHUB", gh_web.url("")};
  ScopedEnv e_ms{"SARVENIX_MODELSCOPE", ms.url("")};

  std::unique_ptr<sx::test::TestApp> app;
  sx::EngineInstallOptions opt;

  explicit World(const std::string& backend = "vulkan") {
    package = make_zip(tmp / "pkg.zip");
    app = std::make_unique<sx::test::TestApp>(sx::Settings{});
    sx::Hardware hw;
    hw.backend = backend;
    // Filling the cache beforehand lets the test, and not the machine it runs on, decide the
    // backend.
    app->state.hardware_cache = hw;
    {
      // net_status is guarded by net_mu. The inner scope releases the lock before install() can
      // run.
      std::lock_guard lk(app->state.net_mu);
      app->state.net_status.gh_ok = true;
    }
    // Limits of a few seconds keep a hung transfer from holding up the test run. The 20 ms
    // progress interval makes events frequent enough for a test to react in the middle of a
    // download.
    opt.fetch.timeout = std::chrono::milliseconds(5000);
    opt.timing.stall_limit = std::chrono::milliseconds(3000);
    opt.timing.connect_timeout = std::chrono::milliseconds(2000);
    opt.timing.progress_interval = std::chrono::milliseconds(20);
  }
  std::expected<sx::ImgEngine, std::string> install() { return sx::install_image_engine(app->app, {}, opt); }
  // Spelled out from the XDG folder instead of asking sx::image_engine_dir(), so an install into
  // the wrong place is noticed.
  fs::path sd() const { return tmp / "xdg" / "Sarvenix" / "engines" / "sd"; }
  std::vector<nlohmann::json> progress() {
    std::vector<nlohmann::json> out;
    for (auto& e : app->events.named("download-progress"))
      if (e.payload["id"] == "sdengine") out.push_back(e.payload);
    return out;
  }
  // An empty result means that the page was told of no failure, whatever install() itself
  // returned.
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (auto& p : progress())
      if (p["status"] == "error") out.push_back(p["message"]);
    return out;
  }
};

}  // namespace

TEST(ImageEngineRecord, ObjectArrayAndMissingForms) {
  TempDir tmp;
  ScopedEnv home{"HOME", (tmp / "home").string()};
  ScopedEnv xdg{"XDG_DATA_HOME", (tmp / "xdg").string()};
  fs::path dir = sx::image_engine_dir();
  EXPECT_EQ(dir, tmp / "xdg" / "Sarvenix" / "engines" / "sd");
  EXPECT_TRUE(fs::is_directory(dir));
  fs::path server = dir / "t-cpu" / "sd-server";
  // The server file has to exist: a record whose server_path points at nothing is read as no
  // engine, as the "gone" case below shows.
  fs::create_directories(server.parent_path());
  ASSERT_TRUE(sx::write_file_direct(server, "x"));

  ASSERT_TRUE(sx::write_image_engine({"t", "cpu", server.string()}));
  // Compared byte for byte: key order, two-space indent and no newline at the end.
  EXPECT_EQ(file_text(dir / "engine.json"),
            "{\n  \"tag\": \"t\",\n  \"variant\": \"cpu\",\n  \"server_path\": \"" + server.string() + "\"\n}");
  EXPECT_EQ(sx::read_image_engine(), (sx::ImgEngine{"t", "cpu", server.string()}));

  // The array form [tag, variant, path] is accepted beside the object form. An object without a
  // variant, a path to a missing file and text that is not JSON each give an empty result.
  struct Case {
    std::string text;
    bool found;
  } cases[] = {
      {nlohmann::json::array({"t", "vulkan", server.string()}).dump(), true},
      {nlohmann::json{{"tag", "t"}, {"server_path", server.string()}}.dump(), false},
      {nlohmann::json{{"tag", "t"}, {"variant", "cpu"}, {"server_path", (dir / "gone").string()}}.dump(), false},
      {"not json", false},
  };
  // Each case runs in its own lambda because ASSERT returns from the enclosing function: a failed
  // case ends alone and the following ones still run.
  for (auto& c : cases) [&] {
    SCOPED_TRACE(c.text);
    ASSERT_TRUE(sx::write_file_direct(dir / "engine.json", c.text));
    EXPECT_EQ(sx::read_image_engine().has_value(), c.found) << c.text;
  }();
}

TEST(ImageEngineInstall, AssetChoice) {
  // The unsuitable builds stand before the suitable ones, so taking the first Linux asset would
  // fail. "Vulkan" is capitalised here while the backend is given in lower case.
  std::vector<Asset> assets{asset("sd-m-bin-linux-arm64-vulkan.zip", "m"),
                            asset("sd-m-bin-Linux-Ubuntu-x86_64-Vulkan.tar.gz", "m"),
                            asset("sd-m-bin-Linux-Ubuntu-x86_64-rocm.zip", "m"),
                            asset("sd-m-bin-Linux-Ubuntu-x86_64.zip", "m"),
                            asset("sd-m-bin-Linux-Ubuntu-x86_64-Vulkan.zip", "m")};
  std::vector<Release> rel{{"old", {asset("sd-o-bin-win-x64.zip", "old")}}, {"m", assets}};
  // With no CUDA build in the list, the cuda backend gets the Vulkan one, and the variant names
  // the build chosen, not the backend asked for. For cpu the rocm zip has to be passed over
  // although it comes first.
  struct Case {
    std::string backend, name, variant;
  } cases[] = {{"vulkan", "sd-m-bin-Linux-Ubuntu-x86_64-Vulkan.zip", "vulkan"},
               {"cuda", "sd-m-bin-Linux-Ubuntu-x86_64-Vulkan.zip", "vulkan"},
               {"cpu", "sd-m-bin-Linux-Ubuntu-x86_64.zip", "cpu"}};
  for (auto& c : cases) [&] {
    SCOPED_TRACE(c.backend);
    auto p = sx::choose_sd_package(rel, c.backend);
    ASSERT_TRUE(p) << c.backend;
    EXPECT_EQ(p->tag, "m");  // the release without a Linux package is skipped
    EXPECT_EQ(p->asset.name, c.name);
    EXPECT_EQ(p->variant, c.variant);
  }();
  // Only arm64, tar.gz and rocm builds: nothing passes.
  std::vector<Release> none{{"m", {assets[0], assets[1], assets[2]}}};
  auto p = sx::choose_sd_package(none, "vulkan");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error(), "发布页里没找到 Linux 版画图引擎");
}

TEST(ImageEngineInstall, VulkanBuildRecordedThenConfirmed) {
  World w;
  auto r = w.install();
  ASSERT_TRUE(r) << r.error();
  // The folder is the tag and the variant joined by a dash, and the archive's own build/bin layout
  // is kept below it.
  fs::path server = w.sd() / "master-123-abc-vulkan" / "build/bin/sd-server";
  EXPECT_EQ(*r, (sx::ImgEngine{"master-123-abc", "vulkan", server.string()}));
  EXPECT_EQ(file_text(w.sd() / "engine.json"), "{\n  \"tag\": \"master-123-abc\",\n  \"variant\": \"vulkan\",\n"
                                               "  \"server_path\": \"" + server.string() + "\"\n}");
  EXPECT_FALSE(fs::exists(w.sd() / "downloads" / w.names[3]));
  // The copy without image engine releases came after GitHub and was never asked.
  EXPECT_EQ(w.ms.requests().size(), 0u);
  EXPECT_EQ(w.file_requests, 1);

  // Same tag and variant: at once, no download, no progress event.
  auto events = w.progress().size();
  auto again = w.install();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *r);
  EXPECT_EQ(w.file_requests, 1);
  EXPECT_EQ(w.progress().size(), events);
  EXPECT_TRUE(w.errors().empty());
}

TEST(ImageEngineInstall, Failures) {
  {
    World w;
    // Replaces the package the constructor made. Names and tag stay valid, so choice and download
    // succeed and only the unpacked content is wrong.
    w.package = make_zip(w.tmp / "empty.zip", false);
    auto r = w.install();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "解压后没找到 sd-server");
    EXPECT_EQ(w.errors(), std::vector<std::string>{"解压后没找到 sd-server"});
    EXPECT_FALSE(fs::exists(w.sd() / "engine.json"));
  }
  {
    // The listing states another digest: the package is refused before
    // anything is unpacked.
    World w;
    // Sixty-four hex digits, the length of a SHA-256, so it is the comparison that fails and not
    // the form of the digest.
    w.digest = std::string(64, '0');
    auto r = w.install();
    ASSERT_FALSE(r);
    // The reason is wrapped in the general download message, hence one check for the inner text
    // and one for the start.
    EXPECT_NE(r.error().find("文件校验失败（SHA-256 不符）"), std::string::npos) << r.error();
    EXPECT_TRUE(r.error().starts_with("画图引擎下载失败（")) << r.error();
    EXPECT_FALSE(fs::exists(w.sd() / "master-123-abc-vulkan"));
    EXPECT_FALSE(fs::exists(w.sd() / "engine.json"));
  }
  {
    // The right digest passes.
    World w;
    ASSERT_TRUE(sx::write_file_direct(w.tmp / "p.zip", w.package));
    w.digest = sx::file_sha256(w.tmp / "p.zip");
    ASSERT_TRUE(w.install());
  }
  // The tag becomes part of a folder name, so one with a separator or ".." is refused. The asset
  // names stay valid here, which leaves the tag as the only reason, and no package is requested.
  for (std::string tag : {"../../evil", "a/b", ".."}) [&] {
    SCOPED_TRACE("tag = " + ::testing::PrintToString(tag));
    World w;
    w.tag = tag;
    fs::create_directories(w.sd().parent_path() / "evil-vulkan");
    auto r = w.install();
    ASSERT_FALSE(r) << tag;
    EXPECT_TRUE(r.error().starts_with("画图引擎版本名称不安全")) << r.error();
    EXPECT_EQ(w.file_requests, 0);
    EXPECT_TRUE(fs::exists(w.sd().parent_path() / "evil-vulkan"));
  }();
  {
    World w;
    // The name still contains linux, x86_64 and vulkan and ends in .zip, so it passes the choice
    // of package and is refused for its path parts.
    w.names = {"sd-x-bin-linux-x86_64-vulkan/../../../x.zip"};
    auto r = w.install();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("画图引擎包名称不安全")) << r.error();
  }
}

TEST(ImageEngineInstall, CancelFailsWithoutErrorEvent) {
  World w;
  // The padding stretches the transfer: 400000 bytes at 100000 a second take about four seconds,
  // which leaves time to cancel. The zip is never unpacked, so the extra bytes do no harm.
  w.package += std::string(400000, 'p');
  w.rate = 100000;
  w.opt.min_speed = 1000;
  // install() blocks this thread, so the cancel comes from another. It waits for an event with
  // done above 0, which proves that the transfer is under way.
  std::thread canceller([&] {
    w.app->events.wait_for([](const sx::test::RecordedEvent& e) {
      return e.payload["id"] == "sdengine" && e.payload["status"] == "downloading" && e.payload["done"] > 0;
    });
    sx::cancel_download(w.app->state, "sdengine");
  });
  auto r = w.install();
  // Joined before any ASSERT: returning early with a joinable std::thread would terminate the
  // process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "已取消");
  EXPECT_TRUE(w.errors().empty());
}

TEST(ImageEngineImport, ArchiveNames) {
  // The tag is the part before "-bin" of a name starting with "sd-"; without "-bin" the whole file
  // name is kept. The last two cases mark the length limit: 3 + 36 = 39 characters are kept, 3 +
  // 37 = 40 become "manual". When a name holds both cuda and vulkan, cuda wins.
  struct Case {
    std::string file, tag, variant;
  } cases[] = {
      {"sd-master-1a2b3c-bin-Linux-x86_64-vulkan.zip", "sd-master-1a2b3c", "vulkan"},
      {"sd-master-1a2b3c-bin-Linux-cuda12-vulkan.zip", "sd-master-1a2b3c", "cuda"},
      {"sd-master-bin-linux-x64-ship.zip", "sd-master", "rocm"},
      {"sd-foo.zip", "sd-foo.zip", "cpu"},
      {"stable-diffusion-bin-macos.zip", "manual", "metal"},
      {"sd-" + std::string(37, 'a') + "-bin.zip", "manual", "cpu"},
      {"sd-" + std::string(36, 'a') + "-bin-darwin.zip", "sd-" + std::string(36, 'a'), "metal"},
  };
  for (auto& c : cases) {
    // The /dl folder need not exist, since only the name is examined.
    auto n = sx::sd_archive_name(fs::path("/dl") / c.file);
    EXPECT_EQ(n.tag, c.tag) << c.file;
    EXPECT_EQ(n.variant, c.variant) << c.file;
  }
}

TEST(ImageEngineImport, CudaBuildWithRuntimeInEitherOrder) {
  TempDir tmp;
  ScopedEnv home{"HOME", (tmp / "home").string()};
  ScopedEnv xdg{"XDG_DATA_HOME", (tmp / "xdg").string()};
  fs::path main = tmp / "sd-master-9f-bin-Linux-x86_64-cuda12.zip";
  fs::path rt = tmp / "cudart-sd-bin-linux-cu12.zip";
  make_zip(main);
  std::vector<sx::test::ZipEntry> e{{"libcudart.so.12", "cudart", ZIP_OPSYS_UNIX, sx::test::unix_attrs(0100644)}};
  ASSERT_TRUE(sx::test::write_zip(rt, e));
  fs::path sd = tmp / "xdg" / "Sarvenix" / "engines" / "sd";
  // The second round imports over the folder the first one left, so it covers a repeated import as
  // well as the other order.
  for (auto order : {std::vector<fs::path>{rt, main}, std::vector<fs::path>{main, rt}}) [&] {
    SCOPED_TRACE("order = " + ::testing::PrintToString(order));
    auto r = sx::import_image_engine_files(order);
    ASSERT_TRUE(r) << r.error();
    fs::path server = sd / "sd-master-9f-cuda" / "build/bin/sd-server";
    EXPECT_EQ(*r, (sx::ImgEngine{"sd-master-9f", "cuda", server.string()}));
    // The library lies at the root of its own zip but has to end up beside sd-server.
    EXPECT_TRUE(fs::exists(server.parent_path() / "libcudart.so.12"));
    EXPECT_EQ(sx::read_image_engine(), *r);
    EXPECT_TRUE(fs::exists(main) && fs::exists(rt));  // the chosen files stay
  }();

  // The runtime's name contains "sd-" but does not start with it, so alone it does not count as an
  // engine package.
  auto only = sx::import_image_engine_files({rt});
  ASSERT_FALSE(only);
  EXPECT_EQ(only.error(), "请选择 stable-diffusion.cpp 的发布包（文件名以 sd- 开头的 zip）");

  // Here the name is acceptable and the content is not, which gives a different message from the
  // one above.
  fs::path bare = tmp / "sd-x-bin-linux.zip";
  make_zip(bare, false);
  auto none = sx::import_image_engine_files({bare});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "这个压缩包里没有 sd-server，请确认下载的是 stable-diffusion.cpp 对应系统的发布包（sd-…-bin-…zip）");
}

TEST(ImageEngineImport, CommandCancelledOrChosen) {
  TempDir tmp;
  ScopedEnv home{"HOME", (tmp / "home").string()};
  ScopedEnv xdg{"XDG_DATA_HOME", (tmp / "xdg").string()};
  sx::test::TestApp app;
  // No file was set for the dialog, which stands for a user closing it. That is a success holding
  // an empty optional, not an error, so the result has two layers to check.
  auto cancelled = sx::import_image_engine_zip(app.app, {});
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(cancelled->has_value());
  fs::path main = tmp / "sd-master-1-bin-Linux-x86_64.zip";
  make_zip(main);
  app.dialogs.next_files = {main.string()};
  auto r = sx::import_image_engine_zip(app.app, {});
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->has_value());
  // The name mentions no GPU backend, so the variant falls back to cpu.
  EXPECT_EQ((*r)->variant, "cpu");
  EXPECT_EQ((*r)->tag, "sd-master-1");
}
