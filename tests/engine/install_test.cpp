/*
 * Runs the engine installer from release listing to recorded server against loopback HTTP servers
 * that play GitHub, the ModelScope copy and an optional accelerator node. Environment variables
 * and the settings direct the installer to them, and the switches of each side make it fail, send
 * other bytes or slow down. Tests set these before calling install(), then look at the result, the
 * request counters, the recorded progress events and the files below the engines folder. Together
 * they pin down the order of the sources, what moves the installer on to the next one, and what
 * stays on disk after a failure. Later tests cover package choice, server address expansion,
 * permitted download addresses and the machine type of Windows binaries without a full install.
 */
#include "engine/install.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/app_state.hpp"
#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "app/settings_store.hpp"
#include "download/progress.hpp"
#include "support/archive_writer.hpp"
#include "support/loopback_server.hpp"
#include "support/test_app.hpp"
#include "util/atomic_file.hpp"
#include "util/hosts.hpp"
#include "util/paths.hpp"

namespace fs = std::filesystem;
using sx::Asset;
using sx::Release;
using sx::test::LoopbackServer;
using sx::test::LoopConn;
using sx::test::LoopRequest;
using sx::test::ScopedEnv;
using sx::test::TempDir;

namespace {

// Forms the download addresses in the listing and is also what the servers match on; the node
// expects the same path with /gh in front.
const std::string kRepoPath = "/ggml-org/llama.cpp/releases/download/";
const std::string kCopyPath = "/models/quillborne/llama.cpp-releases/resolve/master/llama.cpp";

std::string file_text(const fs::path& p) {
  auto t = sx::read_file(p);
  return t ? *t : std::string();
}

// Declared here because the digest test comes before the definition. Unnamed namespaces in one
// translation unit are the same namespace, so the later definition belongs to this declaration.
std::string sha256_hex(const std::string& data);

// A release package holding the stand-in server (or not).
std::string make_package(const TempDir& tmp, const std::string& name, bool with_server = true) {
  std::string server = file_text(sx::test::source_dir() / "tests/engine/standins/llama-server");
  fs::path p = tmp / ("pkg-" + name);
  std::string top = "build/bin/";
  // The suffix selects the archive format, as it does in a release. A test that changes the
  // asset's suffix therefore has to build the package again.
  if (name.ends_with(".zip")) {
    std::vector<sx::test::ZipEntry> e{{top + "libggml.so", "lib", ZIP_OPSYS_UNIX, sx::test::unix_attrs(0100644)}};
    if (with_server) e.push_back({top + "llama-server", server, ZIP_OPSYS_UNIX, sx::test::unix_attrs(0100755)});
    EXPECT_TRUE(sx::test::write_zip(p, e));
  } else {
    std::vector<sx::test::TarEntry> e{{top + "libggml.so", "lib", 0644}};
    if (with_server) e.push_back({top + "llama-server", server, 0755});
    EXPECT_TRUE(sx::test::write_tar_gz(p, e));
  }
  return file_text(p);
}

// Stand-ins for GitHub's API and site, the ModelScope copy and one node. Each
// serves the listing and the package unless told to fail.
struct World {
  TempDir tmp;
  ScopedEnv home{"HOME", (tmp / "home").string()};
  ScopedEnv xdg{"XDG_DATA_HOME", (tmp / "xdg").string()};

  // These fields are read when a request arrives, not when the servers start, so a test may change
  // them after construction as long as it does so before install().
  std::string tag = "b7000";
  std::string asset = "llama-b7000-bin-ubuntu-x64.zip";
  std::string package;
  std::optional<std::string> digest;  // stated in the listing

  // install() blocks the test's thread while requests are answered on other threads, hence the
  // atomics. file_body is a plain string and has to be set before the install starts.
  struct Side {
    std::atomic<int> list_status{200};
    std::atomic<int> file_status{200};
    std::atomic<int> fail_first_files{0};  // answer 503 to this many package requests
    std::string file_body;                 // empty: the package
    std::atomic<std::uint64_t> rate{0};
    std::atomic<int> file_requests{0};
  };
  // gh is shared by the API server and the web server, so its listing status and file status can
  // be set apart while both count as one source.
  Side gh, ms, node;

  std::string listing() const {
    nlohmann::json a = {{"name", asset},
                        {"browser_download_url", sx::host_github() + kRepoPath + tag + "/" + asset},
                        {"size", package.size()},
                        {"content_type", "application/zip"}};
    if (digest) a["digest"] = "sha256:" + *digest;
    nlohmann::json other = {{"name", "llama-" + tag + "-bin-win-cpu-x64.zip"},
                            {"browser_download_url", sx::host_github() + kRepoPath + tag + "/win.zip"},
                            {"size", 1}};
    // The Windows package is put first, so taking the first entry of the listing would pick the
    // wrong one.
    return nlohmann::json::array({{{"tag_name", tag}, {"assets", {other, a}}}}).dump();
  }

  // Callers pass "-" for a part that their server does not offer. Request targets begin with "/",
  // so that comparison cannot match and the request ends in the 404 below.
  void answer(Side& side, const std::string& list_target, const std::string& file_prefix,
              const LoopRequest& req, LoopConn& c) {
    if (req.target == list_target) {
      if (side.list_status != 200) return sx::test::serve_status(c, side.list_status, "{}");
      return sx::test::serve_status(c, 200, listing());
    }
    if (req.target == file_prefix + tag + "/" + asset) {
      // Counted before any failure is answered, so file_requests includes the attempts that got a
      // 503 or 404.
      ++side.file_requests;
      if (side.fail_first_files > 0) {
        --side.fail_first_files;
        return sx::test::serve_status(c, 503, "busy");
      }
      if (side.file_status != 200) return sx::test::serve_status(c, side.file_status, "no");
      sx::test::BlobAnswer b;
      b.rate = side.rate;
      b.piece = 4096;
      return sx::test::serve_blob(req, c, side.file_body.empty() ? package : side.file_body, b);
    }
    sx::test::serve_status(c, 404, "not here");
  }

  LoopbackServer gh_api{[this](const LoopRequest& r, LoopConn& c) {
    answer(gh, "/repos/ggml-org/llama.cpp/releases?per_page=8", "-", r, c);
  }};
  LoopbackServer gh_web{[this](const LoopRequest& r, LoopConn& c) { answer(gh, "-", kRepoPath, r, c); }};
  LoopbackServer ms_srv{[this](const LoopRequest& r, LoopConn& c) {
    answer(ms, kCopyPath + "/releases.json", kCopyPath + "/", r, c);
  }};
  LoopbackServer node_srv{[this](const LoopRequest& r, LoopConn& c) {
    answer(node, "/api/gh/releases?repo=ggml-org/llama.cpp", "/gh" + kRepoPath, r, c);
  }};
  // Declared after the servers because their addresses go into the variables. The application is
  // created later still, in the constructor body.
  ScopedEnv e_api{"SARVENIX_GITHUB_API", gh_api.url("")};
  ScopedEnv e_web{"SARVENIX_GITHUB", gh_web.url("")};
  ScopedEnv e_ms{"SARVENIX_MODELSCOPE", ms_srv.url("")};

  std::unique_ptr<sx::test::TestApp> app;
  sx::EngineInstallOptions opt;

  explicit World(bool with_node = false) {
    package = make_package(tmp, asset);
    sx::Settings s = sx::settings_default();
    if (with_node) s.accel_lines = {node_srv.url("")};
    // Compatibility records for a finished install to clear; after a failed one they must still be
    // there.
    s.safe_levels = {{"/m/a.gguf", 2}};
    s.no_fit = {"/m/b.gguf"};
    app = std::make_unique<sx::test::TestApp>(s);
    sx::Hardware hw;
    hw.backend = "vulkan";
    // A filled hardware cache fixes the backend to vulkan, whatever the machine running the test
    // has.
    app->state.hardware_cache = hw;
    // Short limits keep the failure cases quick, and the 20 ms progress interval yields events
    // even for a small package.
    opt.fetch.timeout = std::chrono::milliseconds(5000);
    opt.timing.stall_limit = std::chrono::milliseconds(3000);
    opt.timing.connect_timeout = std::chrono::milliseconds(2000);
    opt.timing.progress_interval = std::chrono::milliseconds(20);
    // The node's host stands for two servers.
    opt.resolve = [](const std::string&) { return std::vector<std::string>{"127.0.0.1", "127.0.0.2"}; };
  }

  std::expected<sx::EngineInfo, std::string> install(bool force = false) {
    return sx::install_engine(app->app, force, {}, opt);
  }
  fs::path engines() const { return tmp / "xdg" / "Sarvenix" / "engines"; }
  std::vector<std::string> routes() {
    std::vector<std::string> out;
    for (auto& e : app->events.named("download-progress"))
      if (e.payload["id"] == "engine" && e.payload["route"] != "") {
        std::string r = e.payload["route"];
        // Repeated progress events of one source collapse into one entry: A, A, B becomes A, B,
        // which gives the order in which sources delivered.
        if (out.empty() || out.back() != r) out.push_back(r);
      }
    return out;
  }
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (auto& e : app->events.named("download-progress"))
      if (e.payload["status"] == "error") out.push_back(e.payload["message"]);
    return out;
  }
};

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  // A missing file gives 0, which cannot be mistaken for the expected 0755. The mask drops the
  // file type bits.
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

TEST(InstallEngine, FromGitHubThenReused) {
  World w;
  auto r = w.install();
  ASSERT_TRUE(r) << r.error();
  fs::path server = w.engines() / "b7000-vulkan" / "build/bin/llama-server";
  // The backend was vulkan but the release has no Vulkan build: the CPU one.
  server = w.engines() / "b7000-cpu" / "build/bin/llama-server";
  EXPECT_EQ(*r, (sx::EngineInfo{"b7000", "cpu", server.string()}));
  EXPECT_EQ(mode_of(server), 0755u);
  EXPECT_EQ(file_text(w.engines() / "engine.json"), sx::engine_info_file_text(*r));
  EXPECT_EQ(sx::read_engine_info(), *r);
  // The downloaded archive is removed once the engine has been unpacked and recorded.
  EXPECT_FALSE(fs::exists(w.engines() / "downloads" / w.asset));
  auto s = sx::settings_snapshot(w.app->state);
  EXPECT_TRUE(s.safe_levels.empty());
  EXPECT_TRUE(s.no_fit.empty());
  EXPECT_EQ(w.routes(), std::vector<std::string>{"GitHub 官方"});
  EXPECT_EQ(w.gh.file_requests, 1);

  // Same tag and variant: nothing is fetched, the records are cleared again.
  {
    std::lock_guard lk(w.app->state.settings_mu);
    w.app->state.settings.no_spec = {"/m/c.gguf"};
  }
  auto again = w.install();
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, *r);
  // Still one package request, so the engine on disk was reused.
  EXPECT_EQ(w.gh.file_requests, 1);
  EXPECT_TRUE(sx::settings_snapshot(w.app->state).no_spec.empty());
  // force fetches again.
  ASSERT_TRUE(w.install(true));
  EXPECT_EQ(w.gh.file_requests, 2);
  EXPECT_TRUE(w.errors().empty());
}

TEST(InstallEngine, TarGzPackageAndVulkanChoice) {
  World w;
  w.asset = "llama-b7000-bin-ubuntu-vulkan-x64.tar.gz";
  // Rebuilt because the constructor made a zip, while the new name calls for a gzipped tar.
  w.package = make_package(w.tmp, w.asset);
  auto r = w.install();
  ASSERT_TRUE(r) << r.error();
  fs::path server = w.engines() / "b7000-vulkan" / "build/bin/llama-server";
  EXPECT_EQ(r->server_path, server.string());
  EXPECT_EQ(mode_of(server), 0755u);
  // engine_cpu on: the Vulkan package is refused, and no other is there.
  {
    std::lock_guard lk(w.app->state.settings_mu);
    // The cached hardware still says vulkan, so the refusal below comes from this setting.
    w.app->state.settings.engine_cpu = true;
  }
  auto cpu = w.install();
  ASSERT_FALSE(cpu);
  EXPECT_EQ(cpu.error(),
            "在 llama.cpp 的发布页里没找到 Linux 版引擎包（b7000 里对应本系统的包：llama-b7000-bin-ubuntu-vulkan-x64.tar.gz）");
  // The text returned to the caller is also sent once as an error event.
  EXPECT_EQ(w.errors(), std::vector<std::string>{cpu.error()});
}

TEST(InstallEngine, GitHubDownloadFailsThenCopyIsUsed) {
  World w;
  // Only the package request fails. The listing still comes from GitHub, so the copy is needed for
  // the file alone.
  w.gh.file_status = 404;
  auto r = w.install();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(w.ms.file_requests, 1);
  // GitHub's 404 brought no data, and no progress event carried its route.
  EXPECT_EQ(w.routes(), std::vector<std::string>{"国内源（免费）"});
  // The copy's own listing was never needed.
  for (auto& q : w.ms_srv.requests()) EXPECT_EQ(q.target.find("releases.json"), std::string::npos);
}

TEST(InstallEngine, DigestMismatchMovesOn) {
  World w;
  w.digest = sha256_hex(w.package);
  // With the size unchanged a length check would pass, so only the digest can tell the files
  // apart.
  w.gh.file_body = std::string(w.package.size(), 'x');  // same size, other bytes
  auto r = w.install();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(w.gh.file_requests, 1);
  EXPECT_EQ(w.ms.file_requests, 1);

  // Every source serving other bytes: nothing is unpacked or recorded.
  World bad;
  bad.digest = sha256_hex(bad.package);
  bad.gh.file_body = bad.ms.file_body = std::string(bad.package.size(), 'x');
  auto f = bad.install();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(),
            "引擎下载失败（GitHub 官方：文件校验失败（SHA-256 不符）；国内源（免费）：文件校验失败（SHA-256 不符））。可以用「用已有的 llama.cpp」或「手动导入 zip」导入引擎");
  EXPECT_FALSE(fs::exists(bad.engines() / "engine.json"));
  EXPECT_FALSE(fs::exists(bad.engines() / "b7000-cpu"));
  // A file that fails the digest is deleted, so a later attempt cannot pick it up as a finished
  // download.
  EXPECT_FALSE(fs::exists(bad.engines() / "downloads" / bad.asset));
}

TEST(InstallEngine, NodeWithTwoAddresses) {
  World w(true);
  w.gh.file_status = 404;
  w.ms.file_status = 404;
  // The first address gets a 503 and the second gets the package. Both lead to the same server, so
  // its counter reaches 2.
  w.node.fail_first_files = 1;
  auto r = w.install();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(w.node.file_requests, 2);
  auto routes = w.routes();
  ASSERT_FALSE(routes.empty());
  EXPECT_EQ(routes.back(), "镜像 · 线路1 · 服务器2");

  World all(true);
  all.gh.file_status = all.ms.file_status = all.node.file_status = 404;
  auto f = all.install();
  ASSERT_FALSE(f);
  // Each address of the node is reported as a source of its own, after GitHub and the copy.
  for (auto* label : {"（GitHub 官方：", "；国内源（免费）：", "；镜像 · 线路1 · 服务器1：", "；镜像 · 线路1 · 服务器2："})
    EXPECT_NE(f.error().find(label), std::string::npos) << label << " in " << f.error();
  EXPECT_TRUE(f.error().starts_with("引擎下载失败（")) << f.error();
  EXPECT_TRUE(f.error().ends_with("）。可以用「用已有的 llama.cpp」或「手动导入 zip」导入引擎")) << f.error();

  // One address: one attempt under the node's own label.
  World one(true);
  one.gh.file_status = one.ms.file_status = 404;
  // Two equal addresses count as one server, so the label carries no server number.
  one.opt.resolve = [](const std::string&) { return std::vector<std::string>{"127.0.0.1", "127.0.0.1"}; };
  ASSERT_TRUE(one.install());
  EXPECT_EQ(one.routes(), std::vector<std::string>{"镜像 · 线路1"});
}

TEST(InstallEngine, ReleaseListFailures) {
  World w(true);
  // A different status on each side lets the message show which source gave which answer, in the
  // order they were asked.
  w.gh.list_status = 429;
  w.ms.list_status = 404;
  w.node.list_status = 500;
  auto f = w.install();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(),
            "获取 llama.cpp 版本失败（GitHub 官方：HTTP 429（GitHub 接口访问次数超限）；国内源（免费）：HTTP 404；"
            "镜像 · 线路1：HTTP 500）。可以稍后再试，也可以用「用已有的 llama.cpp」或「手动导入 zip」导入引擎");
  EXPECT_EQ(w.errors(), std::vector<std::string>{f.error()});

  // GitHub marked unreachable: the copy is asked first and answers.
  World down;
  down.app->state.net_status.gh_ok = false;
  ASSERT_TRUE(down.install());
  EXPECT_TRUE(down.gh_api.requests().empty());
}

TEST(InstallEngine, CancelKeepsPartialData) {
  World w;
  // The padding sits behind a complete archive and makes the transfer last long enough for the
  // cancel to land in the middle. min_speed is set well below the serving rate, so slowness alone
  // should not end the attempt.
  w.package += std::string(400000, 'p');  // a longer body the stand-in trickles out
  w.gh.rate = 100000;
  w.opt.min_speed = 1000;
  // install() occupies this thread, so the cancel has to come from another. It waits until some
  // bytes are reported as done, otherwise there might be no partial file to look for.
  std::thread canceller([&] {
    w.app->events.wait_for([](const sx::test::RecordedEvent& e) {
      return e.payload["id"] == "engine" && e.payload["status"] == "downloading" && e.payload["done"] > 0;
    });
    sx::cancel_download(w.app->state, "engine");
  });
  auto r = w.install();
  // Joined before the first ASSERT, because returning with a joinable std::thread would terminate
  // the program.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "已取消");
  // A cancel is returned to the caller but is not announced as an error event.
  EXPECT_TRUE(w.errors().empty());
  EXPECT_TRUE(fs::exists(w.engines() / "downloads" / (w.asset + ".part")));
  EXPECT_FALSE(fs::exists(w.engines() / "engine.json"));
}

TEST(InstallEngine, PackageWithoutServer) {
  World w;
  // An installed engine stays recorded when the new package is unusable.
  fs::path old = w.engines() / "b1-cpu" / "llama-server";
  fs::create_directories(old.parent_path());
  ASSERT_TRUE(sx::write_file_direct(old, "x", 0755));
  ASSERT_TRUE(sx::write_engine_info({"b1", "cpu", old.string()}));
  w.package = make_package(w.tmp, w.asset, false);
  auto r = w.install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "解压后没找到 llama-server");
  EXPECT_EQ(w.errors(), std::vector<std::string>{"解压后没找到 llama-server"});
  // The record changes only after a server has been found in the unpacked files, so b1 and its
  // compatibility records survive.
  EXPECT_EQ(sx::read_engine_info()->tag, "b1");
  EXPECT_EQ(sx::settings_snapshot(w.app->state).no_fit, std::vector<std::string>{"/m/b.gguf"});

  // A damaged package: the unpacker's text, and the package stays for the next try.
  World d;
  // The listing states no digest here and the size is right, so the damage comes to light when the
  // package is unpacked.
  d.package = std::string(d.package.size(), 'z');
  auto u = d.install();
  ASSERT_FALSE(u);
  EXPECT_TRUE(u.error().starts_with("zip 文件损坏：")) << u.error();
  EXPECT_TRUE(fs::exists(d.engines() / "downloads" / d.asset));
}

TEST(InstallEngine, PlainHttpDownloadsAreSkipped) {
  World w;
  {
    std::lock_guard lk(w.app->state.settings_mu);
    // The mirror turns GitHub's download address into plain HTTP on a host that is not loopback.
    // That source is passed over without a request, and the copy delivers the package.
    w.app->state.settings.github_mirror = "http://proxy.invalid/";
  }
  auto r = w.install();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(w.gh.file_requests, 0);
  EXPECT_EQ(w.ms.file_requests, 1);
}

TEST(InstallEngine, UnsafeRemoteNamesAreSkipped) {
  World w;
  // The tag becomes part of a local folder name, and "../" would lead out of the engines folder.
  // The release is treated as having no usable package, so no download starts.
  w.tag = "../b7000";
  auto r = w.install();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("在 llama.cpp 的发布页里没找到 Linux 版引擎包（../b7000 ")) << r.error();
  EXPECT_EQ(w.gh.file_requests, 0);

  World n;
  // The same rule for the asset name, which becomes the name of the downloaded file.
  n.asset = "../llama-b7000-bin-ubuntu-x64.zip";
  ASSERT_FALSE(n.install());
  EXPECT_EQ(n.gh.file_requests, 0);
}

TEST(InstallEngine, SecondInstallIsRefusedWhileOneRuns) {
  World w;
  auto held = sx::try_lock_engine_folders();
  ASSERT_TRUE(held);
  auto r = w.install();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), sx::kEngineBusyText);
  // The lock is tried before the network is touched, and the refusal sends no error event that
  // could disturb the display of the install already running.
  EXPECT_TRUE(w.gh_api.requests().empty());
  EXPECT_TRUE(w.errors().empty());
  held.unlock();
  EXPECT_TRUE(w.install());
}

TEST(InstallEngine, CommandIsATask) {
  sx::CommandTable t;
  sx::register_engine_commands(t);
  auto def = t.find("install_engine");
  ASSERT_TRUE(def);
  EXPECT_EQ(def->run, sx::RunKind::Task);
  TempDir tmp;
  sx::test::TestApp app;
  sx::Json none = sx::Json::object();
  // The arguments are empty on purpose: the command stops at the missing key, so no real install
  // begins.
  sx::Args args("install_engine", none);
  sx::CallContext ctx{app.app, {}, {}};
  auto r = def->fn(ctx, args);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "command install_engine missing required key force");
}

TEST(PackageRules, Table) {
  auto A = [](std::string n) { return Asset{n, "https://x/" + n, 1, std::nullopt}; };
  struct Case {
    const char* what;
    std::string backend;
    std::vector<Asset> assets;
    std::string name, variant;  // empty name: none
  };
  // A GPU backend takes the Vulkan package even when the CPU one is listed first, and "cpu"
  // refuses it in either order. Names are compared without regard to case but returned as listed.
  // A .tgz, a .7z, a cudart archive or an arm64 build is not accepted.
  const std::vector<Case> cases = {
      {"gpu takes vulkan", "cuda",
       {A("llama-b1-bin-ubuntu-x64.zip"), A("llama-b1-bin-ubuntu-vulkan-x64.zip")},
       "llama-b1-bin-ubuntu-vulkan-x64.zip", "vulkan"},
      {"cpu refuses vulkan first, takes the cpu one", "cpu",
       {A("llama-b1-bin-ubuntu-vulkan-x64.zip"), A("llama-b1-bin-ubuntu-x64.zip")},
       "llama-b1-bin-ubuntu-x64.zip", "cpu"},
      {"cpu, cpu first", "cpu",
       {A("llama-b1-bin-ubuntu-x64.zip"), A("llama-b1-bin-ubuntu-vulkan-x64.zip")},
       "llama-b1-bin-ubuntu-x64.zip", "cpu"},
      {"upper case names", "vulkan", {A("LLAMA-B1-BIN-UBUNTU-VULKAN-X64.TAR.GZ")},
       "LLAMA-B1-BIN-UBUNTU-VULKAN-X64.TAR.GZ", "vulkan"},
      {"tgz and cudart never", "vulkan",
       {A("llama-b1-bin-ubuntu-vulkan-x64.tgz"), A("cudart-llama-bin-ubuntu-x64.zip"),
        A("llama-b1-bin-ubuntu-x64.7z")},
       "", ""},
      {"arm only", "cpu", {A("llama-b1-bin-ubuntu-arm64.zip")}, "", ""},
  };
  // Wrapped in a lambda so that the early return and a failed ASSERT end one case and not the
  // whole table.
  for (auto& c : cases) [&] {
    SCOPED_TRACE(c.what);
    auto p = sx::choose_engine_package({Release{"b1", c.assets}}, c.backend);
    if (c.name.empty()) {
      EXPECT_FALSE(p) << c.what;
      return;
    }
    ASSERT_TRUE(p) << c.what << ": " << p.error();
    EXPECT_EQ(p->asset.name, c.name) << c.what;
    EXPECT_EQ(p->variant, c.variant) << c.what;
  }();
  // The newest release with a package wins; with none, the last one's text.
  std::vector<Release> rs{{"b3", {A("llama-b3-bin-macos-arm64.zip")}},
                          {"b2", {A("llama-b2-bin-ubuntu-x64.zip")}}};
  // b3 has only a macOS package, so the search goes on to b2.
  EXPECT_EQ(sx::choose_engine_package(rs, "cpu")->tag, "b2");
  std::vector<Release> none{{"b3", {A("llama-b3-bin-win-cpu-x64.zip")}},
                            {"b2", {A("llama-b2-bin-ubuntu-arm64.zip"), A("llama-b2-bin-ubuntu-s390x.tar.gz")}}};
  EXPECT_EQ(sx::choose_engine_package(none, "cpu").error(),
            "在 llama.cpp 的发布页里没找到 Linux 版引擎包（b2 里对应本系统的包：llama-b2-bin-ubuntu-arm64.zip、llama-b2-bin-ubuntu-s390x.tar.gz）");
  std::vector<Release> win{{"b3", {A("llama-b3-bin-win-cpu-x64.zip")}}};
  // A Windows package does not count as one for this system, so the list in the message reads "无".
  EXPECT_EQ(sx::choose_engine_package(win, "cpu").error(),
            "在 llama.cpp 的发布页里没找到 Linux 版引擎包（b3 里对应本系统的包：无）");
}

TEST(ExpandSourceServers, Attempts) {
  sx::Runtime rt;
  sx::EngineInstallOptions o;
  auto with = [&](std::vector<std::string> addrs) {
    // The list is copied into the resolver because o keeps the resolver after this call has
    // returned.
    o.resolve = [addrs](const std::string&) { return addrs; };
    return sx::expand_source_servers(rt, "https://node.test:8443/gh/x.zip", o);
  };
  // One attempt without pin or suffix means that the address is left to the normal lookup.
  auto single = [](const std::vector<sx::ServerAttempt>& v) {
    return v.size() == 1 && !v[0].pin && v[0].suffix.empty();
  };
  EXPECT_TRUE(single(with({})));
  EXPECT_TRUE(single(with({"10.0.0.1"})));
  EXPECT_TRUE(single(with({"10.0.0.1", "10.0.0.1"})));
  // Equal neighbours collapse but a later repeat stays: A, A, B, A becomes the three attempts A,
  // B, A. The pinned host is the bare name without scheme or port.
  auto two = with({"10.0.0.1", "10.0.0.1", "2001:db8::1", "10.0.0.1"});
  ASSERT_EQ(two.size(), 3u);
  EXPECT_EQ(two[0].suffix, " · 服务器1");
  EXPECT_EQ(two[0].pin->host, "node.test");
  EXPECT_EQ(two[0].pin->address, "10.0.0.1");
  EXPECT_EQ(two[1].pin->address, "2001:db8::1");
  EXPECT_EQ(two[2].suffix, " · 服务器3");
  // o.resolve still returns four addresses here, so the single attempt is due to the URL having no
  // host to look up.
  EXPECT_TRUE(single(sx::expand_source_servers(rt, "no-scheme", o)));

  // The system resolver: localhost gives one address, or one per family.
  sx::EngineInstallOptions sys;
  for (auto& a : sx::expand_source_servers(rt, "http://localhost:1/x", sys)) {
    // With a single address for localhost there is nothing to pin, which is as valid as one pinned
    // attempt per address family.
    if (!a.pin) continue;
    EXPECT_EQ(a.pin->host, "localhost");
    EXPECT_TRUE(a.pin->address == "127.0.0.1" || a.pin->address == "::1") << a.pin->address;
  }

  // A lookup that answers only once the expansion is over: it gave up at
  // its limit.
  o.resolve_limit = std::chrono::milliseconds(100);
  // Shared ownership, since the lookup may still be running after the expansion has given up on
  // it. The loop ends when the flag is set, or after 6000 waits of 10 ms, about a minute.
  auto over = std::make_shared<std::atomic<bool>>(false);
  o.resolve = [over](const std::string&) {
    for (int i = 0; i < 6000 && !*over; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return std::vector<std::string>{"10.0.0.1", "10.0.0.2"};
  };
  EXPECT_TRUE(single(sx::expand_source_servers(rt, "https://node.test/x", o)));
  *over = true;
  // The flag is set before this, so a lookup that is still looping ends after its current wait
  // instead of lasting the full minute.
  rt.shutdown();
}

// Plain HTTP is accepted for loopback only, including the rest of 127.x.x.x and bracketed ::1. The
// whole host has to match: "127.0.0.1.evil.test" merely begins like a loopback address and is
// refused.
TEST(DownloadAddresses, OnlyHttpsOrLoopback) {
  for (const char* u : {"https://github.com/x", "http://127.0.0.1:8080/x", "http://127.1.2.3/x",
                        "http://localhost:1/x", "http://[::1]:80/x", "http://[::1]/x"})
    EXPECT_TRUE(sx::engine_download_allowed(u)) << u;
  for (const char* u : {"http://github.com/x", "http://127.0.0.1.evil.test/x", "ftp://127.0.0.1/x",
                        "http://localhost.evil.test/x", "http://[::1].evil/x", "file:///x", "x"})
    EXPECT_FALSE(sx::engine_download_allowed(u)) << u;
}

namespace {

// Builds the least a PE reader needs: a 64-byte DOS header, whose field at offset 60 points to the
// signature at 64, followed by the two-byte machine type. The type is little-endian, so 0x8664 is
// stored as 0x64 and then 0x86.
std::string pe_file(std::uint16_t machine, bool valid = true) {
  std::string f(64 + 6, '\0');
  f[0] = 'M';
  f[1] = 'Z';
  f[60] = 64;
  // The explicit length keeps the two NUL bytes, which a plain C string would cut off.
  f.replace(64, 4, valid ? std::string("PE\0\0", 4) : std::string("NE\0\0", 4));
  f[68] = static_cast<char>(machine & 0xff);
  f[69] = static_cast<char>(machine >> 8);
  return f;
}

std::string sha256_hex(const std::string& data) {
  TempDir t;
  EXPECT_TRUE(sx::write_file_direct(t / "f", data));
  // The reference comes from the system's tool, not from the code under test.
  std::string cmd = "sha256sum '" + (t / "f").string() + "' > '" + (t / "h").string() + "'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  // sha256sum prints 64 hex digits followed by the file name; only the digits are wanted.
  return file_text(t / "h").substr(0, 64);
}

}  // namespace

TEST(ExeArchitecture, Check) {
  TempDir tmp;
  auto put = [&](const std::string& n, const std::string& d) { ASSERT_TRUE(sx::write_file_direct(tmp / n, d)); };
  put("ok.exe", pe_file(0x8664));
  put("x86.exe", pe_file(0x014C));
  put("ARM.DLL", pe_file(0xAA64));
  put("odd.dll", pe_file(0x01C4));
  put("notpe.exe", pe_file(0x014C, false));
  put("short.exe", "MZ");
  // Files that must stay out of the report: one with another extension, one whose whole name is
  // ".exe", and below them one in a subfolder, since the folder is not searched in depth.
  put("x86.bin", pe_file(0x014C));
  put(".exe", pe_file(0x014C));
  fs::create_directories(tmp / "sub");
  ASSERT_TRUE(sx::write_file_direct(tmp / "sub/deep.exe", pe_file(0x014C)));
  // The result is sorted by name, with upper case before lower. The x64 file is accepted, and
  // files without a readable PE header are passed over, not reported.
  EXPECT_EQ(sx::check_exe_architecture(tmp.path()),
            (std::vector<std::string>{"ARM.DLL（ARM64）", "odd.dll（其他架构）", "x86.exe（x86）"}));
  EXPECT_TRUE(sx::check_exe_architecture(tmp / "missing").empty());
}
