/*
 * Checks how a llama.cpp build the user already has becomes the recorded engine, either by
 * unpacking chosen archives into the engines folder or by pointing at an existing folder. A World
 * redirects HOME and XDG_DATA_HOME to a temporary folder, sets the answer of the file or folder
 * dialog and runs the registered command. The tests then compare the returned JSON, the stored
 * engine record, the files on disk and the settings. World starts with compatibility records
 * present, so their absence afterwards shows that an import succeeded and their presence that it
 * was cancelled or failed. The remaining tests feed file names, library names and version output
 * straight to the helpers that derive tag and variant.
 */
#include "engine/import.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "app/settings_store.hpp"
#include "engine/install.hpp"
#include "support/archive_writer.hpp"
#include "support/test_app.hpp"
#include "util/atomic_file.hpp"
#include "util/paths.hpp"
#include "util/process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sx::EngineInfo;
using sx::test::ScopedEnv;
using sx::test::TempDir;

namespace {

// An unreadable file comes back as an empty string, so a comparison with the expected content
// fails with a readable message instead of dereferencing nothing.
std::string file_text(const fs::path& p) {
  auto t = sx::read_file(p);
  return t ? *t : std::string();
}

void write_script(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement. That matters because Linux refuses
  // to execute a file that is still open for writing.
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

// Archives carry this text as the server's content, so comparing the unpacked file with it shows
// whether the archive's copy reached the disk.
const std::string kServer = "#!/bin/sh\necho 'version: 6000 (abc)'\n";

// An isolated data folder and an application whose dialogs the test answers.
struct World {
  // Member order matters here: the two environment overrides are built from tmp, and the
  // application is created after them, so it starts with the redirected folders.
  TempDir tmp;
  ScopedEnv home{"HOME", (tmp / "home").string()};
  ScopedEnv xdg{"XDG_DATA_HOME", (tmp / "xdg").string()};
  std::unique_ptr<sx::test::TestApp> app = std::make_unique<sx::test::TestApp>();

  // Seeds two of the three record lists that compat_cleared() looks at, so it reports false until
  // an import has emptied them.
  World() {
    std::lock_guard lk(app->state.settings_mu);
    app->state.settings.safe_levels["/m/a.gguf"] = 1;
    app->state.settings.no_fit = {"/m/b.gguf"};
  }
  fs::path engines() const { return sx::engines_dir(); }
  bool compat_cleared() {
    auto s = sx::settings_snapshot(app->state);
    return s.safe_levels.empty() && s.no_fit.empty() && s.no_spec.empty();
  }
  // Whether the engine's download box was told to clear (a failed one-click
  // install may still show there).
  bool engine_slot_cleared() {
    for (auto& e : app->events.named("download-progress"))
      if (e.payload.value("id", "") == "engine" && e.payload.value("status", "") == "reset") return true;
    return false;
  }
  // A zip archive in the test folder.
  fs::path zip(const std::string& name, std::vector<sx::test::ZipEntry> entries) {
    fs::path p = tmp / "dl" / name;
    fs::create_directories(p.parent_path());
    // EXPECT rather than ASSERT, because the fatal form returns without a value and cannot be used
    // in a function that returns a path.
    EXPECT_TRUE(sx::test::write_zip(p, entries));
    return p;
  }
  // The dir argument decides how deep the server sits in the archive. An empty one puts it at the
  // top level, and the recorded server path has to follow.
  fs::path main_zip(const std::string& name, const std::string& dir = "build/bin/") {
    return zip(name, {{dir + "llama-server", kServer, ZIP_OPSYS_UNIX, sx::test::unix_attrs(0100755)},
                      {dir + "libggml-base.so", "lib", ZIP_OPSYS_UNIX, sx::test::unix_attrs(0100644)}});
  }
  // The libraries lie at the top level of this archive, so finding them in build/bin after an
  // import means they were placed beside the server, not at the root of the engine folder.
  fs::path cudart_zip(const std::string& name = "cudart-llama-bin-win-cuda-12.4-x64.zip") {
    return zip(name, {{"libcudart.so.12", "rt", ZIP_OPSYS_UNIX, sx::test::unix_attrs(0100644)},
                      {"libcublas.so.12", "blas", ZIP_OPSYS_UNIX, sx::test::unix_attrs(0100644)}});
  }
  // Runs a command of the engine table as the dispatcher would.
  sx::CmdResult run(const std::string& name) {
    sx::CommandTable t;
    sx::register_engine_commands(t);
    auto def = t.find(name);
    EXPECT_TRUE(def);
    EXPECT_EQ(def->run, sx::RunKind::Task);
    sx::Json none = sx::Json::object();
    sx::Args args(name, none);
    sx::CallContext ctx{app->app, {}, {}};
    return def->fn(ctx, args);
  }
  std::vector<std::string> engine_folders() {
    std::vector<std::string> out;
    std::error_code ec;
    // The error code overload gives an empty range when the engines folder does not exist yet, so
    // "nothing unpacked" can be checked without an exception.
    for (auto& e : fs::directory_iterator(engines(), ec))
      if (e.is_directory()) out.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting lets callers compare with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
  }
};

}  // namespace

// The tag is expected from a dash-separated part made of "b" and digits alone: in
// "llama-b-bin-b12x-b34" the parts "b" and "b12x" are passed over and "b34" is taken. Without such
// a part the tag is "manual". A number after "cuda" joins the variant, while "x64" in that place
// does not.
TEST(ArchiveNames, TagAndVariantFromTheFileName) {
  struct Case {
    const char* path;
    const char* tag;
    const char* variant;
  } cases[] = {
      {"/d/llama-b6000-bin-ubuntu-x64.zip", "b6000", "cpu"},
      {"/d/llama-b6000-bin-ubuntu-vulkan-x64.tar.gz", "b6000", "vulkan"},
      {"/d/llama-b6000-bin-macos-arm64.tar.gz", "b6000", "metal"},
      {"/d/llama-b6000-bin-win-cuda-12.4-x64.zip", "b6000", "cuda-12.4"},
      {"/d/llama-b6000-bin-win-cuda-x64.zip", "b6000", "cuda"},
      {"/d/llama-b6000-bin-win-CUDA-13-x64.zip", "b6000", "cuda-13"},
      {"/d/llama-b6000-bin-ubuntu-x64.tgz", "b6000", "cpu"},
      {"/d/llama-b6000-bin-ubuntu-x64.zip.zip", "b6000", "cpu"},
      {"/d/llama-B7001-bin.zip", "b7001", "cpu"},
      {"/d/llama-b-bin-b12x-b34.zip", "b34", "cpu"},
      {"/d/my-llama.zip", "manual", "cpu"},
      // The upper-case ending stays and spoils the part "b6000.zip".
      {"/d/llama-b6000.ZIP", "manual", "cpu"},
      {"/d/", "manual", "cpu"},
  };
  for (auto& c : cases) {
    auto n = sx::archive_engine_name(c.path);
    EXPECT_EQ(n.tag, c.tag) << c.path;
    EXPECT_EQ(n.variant, c.variant) << c.path;
  }
  EXPECT_TRUE(sx::cudart_last_key("/d/cudart-llama-bin-win-cuda-12.4-x64.zip"));
  EXPECT_TRUE(sx::cudart_last_key("/d/CUDART-x.zip"));
  // The word has to start the last path component, in either letter case. A folder of that name
  // does not count.
  EXPECT_FALSE(sx::cudart_last_key("/d/llama-cudart.zip"));
  EXPECT_FALSE(sx::cudart_last_key("/cudart/"));
}

TEST(ImportEngineZip, MainArchiveIsUnpackedAndRecorded) {
  World w;
  w.app->dialogs.next_files = {w.main_zip("llama-b6000-bin-ubuntu-x64.zip").string()};
  auto r = w.run("import_engine_zip");
  ASSERT_TRUE(r) << r.error();
  // The engine folder is named tag-variant, and the archive's own build/bin layout is kept below
  // it.
  fs::path server = w.engines() / "b6000-cpu/build/bin/llama-server";
  EngineInfo want{"b6000", "cpu", server.string()};
  EXPECT_EQ(r->dump(), sx::serialize_engine_info(want));
  EXPECT_EQ(sx::read_engine_info(), want);
  // The chosen archive belongs to the user and has to survive the import.
  EXPECT_TRUE(fs::exists(w.tmp / "dl/llama-b6000-bin-ubuntu-x64.zip"));
  EXPECT_TRUE(w.compat_cleared());
  EXPECT_TRUE(w.engine_slot_cleared());

  // Two main archives: both unpacked, the second one recorded.
  w.app->dialogs.next_files = {w.main_zip("llama-b6001-bin-ubuntu-x64.zip").string(),
                               w.main_zip("llama-b6002-bin-ubuntu-vulkan-x64.zip", "").string()};
  r = w.run("import_engine_zip");
  ASSERT_TRUE(r) << r.error();
  EngineInfo second{"b6002", "vulkan", (w.engines() / "b6002-vulkan/llama-server").string()};
  EXPECT_EQ(r->dump(), sx::serialize_engine_info(second));
  // b6000-cpu is left from the first import: adding engines does not remove earlier ones.
  EXPECT_EQ(w.engine_folders(), (std::vector<std::string>{"b6000-cpu", "b6001-cpu", "b6002-vulkan"}));
}

TEST(ImportEngineZip, RuntimeArchiveGoesBesideTheServerWhateverTheOrder) {
  // The lambda gives each pass its own World, and a failed ASSERT returns from that pass alone, so
  // the other order is still tried.
  for (bool cudart_first : {true, false}) [&] {
    SCOPED_TRACE("cudart_first = " + ::testing::PrintToString(cudart_first));
    World w;
    auto main = w.main_zip("llama-b6000-bin-ubuntu-cuda-12.4-x64.zip");
    auto rt = w.cudart_zip();
    w.app->dialogs.next_files = cudart_first ? std::vector<std::string>{rt.string(), main.string()}
                                             : std::vector<std::string>{main.string(), rt.string()};
    auto r = w.run("import_engine_zip");
    ASSERT_TRUE(r) << r.error();
    // The variant carries the version from the main archive's name, and the record below names the
    // main engine even when the runtime archive was listed last.
    fs::path bin = w.engines() / "b6000-cuda-12.4/build/bin";
    EXPECT_EQ(r->dump(), sx::serialize_engine_info(EngineInfo{"b6000", "cuda-12.4", (bin / "llama-server").string()}));
    EXPECT_EQ(file_text(bin / "libcudart.so.12"), "rt");
    EXPECT_EQ(file_text(bin / "libcublas.so.12"), "blas");
    EXPECT_TRUE(w.compat_cleared());
  }();
}

TEST(ImportEngineZip, RuntimeArchiveAlone) {
  World w;
  w.app->dialogs.next_files = {w.cudart_zip().string()};
  auto r = w.run("import_engine_zip");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "请先导入主引擎包");
  // The refusal comes before unpacking: no engine folder was created, and the compatibility
  // records are still there.
  EXPECT_TRUE(w.engine_folders().empty());
  EXPECT_FALSE(w.compat_cleared());

  // With an engine installed it goes into that engine's folder.
  fs::path server = w.tmp / "own/llama-server";
  write_script(server, "exit 0");
  // The recorded server lies outside the engines folder. The runtime libraries must follow its
  // parent folder, and the record must come back unchanged.
  ASSERT_TRUE(sx::write_engine_info({"b1", "cuda", server.string()}));
  r = w.run("import_engine_zip");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), sx::serialize_engine_info(EngineInfo{"b1", "cuda", server.string()}));
  EXPECT_EQ(file_text(w.tmp / "own/libcudart.so.12"), "rt");
  EXPECT_TRUE(w.compat_cleared());
}

TEST(ImportEngineZip, FailuresAndCancel) {
  World w;
  // Cancelled: null, nothing touched.
  w.app->dialogs.next_files = {};
  auto r = w.run("import_engine_zip");
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
  EXPECT_FALSE(w.compat_cleared());

  // No server inside: the folder stays, the record is not written.
  w.app->dialogs.next_files = {
      w.zip("llama-b6000-bin-ubuntu-x64.zip", {{"README.md", "hi"}}).string()};
  r = w.run("import_engine_zip");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "这个压缩包里没有 llama-server，请确认下的是 llama.cpp 对应系统的发布包");
  // Unpacking happens before the search for the server, which is why the README is on disk
  // although the import failed.
  EXPECT_TRUE(fs::exists(w.engines() / "b6000-cpu/README.md"));
  EXPECT_FALSE(fs::exists(w.engines() / "engine.json"));
  EXPECT_FALSE(w.compat_cleared());

  // A broken archive: the unpacker's text.
  fs::path bad = w.tmp / "dl/llama-b6000-bin-ubuntu-x64.tar.gz";
  // Relies on the dl folder that the zip() call above created, since ofstream does not make
  // directories. The name is well formed, so the failure comes from the content.
  std::ofstream(bad) << "not gzip";
  w.app->dialogs.next_files = {bad.string()};
  r = w.run("import_engine_zip");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("解压失败：")) << r.error();

  // An install or another import holds the engine folders: refused.
  w.app->dialogs.next_files = {w.main_zip("llama-b6000-bin-ubuntu-x64.zip").string()};
  {
    // Holds the same lock that the command tries to take. It is released at the end of the block,
    // and the run after it succeeds with the same archive, so the lock was the reason for the
    // refusal.
    auto held = sx::try_lock_engine_folders();
    ASSERT_TRUE(held);
    r = w.run("import_engine_zip");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), sx::kEngineBusyText);
  }
  EXPECT_TRUE(w.run("import_engine_zip"));
}

// Unpacking over an engine that is running must replace its files: writing
// into a running executable fails with "text file busy".
TEST(ImportEngineZip, UnpacksOverARunningServer) {
  for (std::string name : {"llama-b6000-bin-ubuntu-x64.zip", "llama-b6000-bin-ubuntu-x64.tar.gz"}) [&] {
    SCOPED_TRACE("name = " + ::testing::PrintToString(name));
    World w;
    fs::path archive = w.tmp / "dl" / name;
    fs::create_directories(archive.parent_path());
    if (name.ends_with(".zip"))
      ASSERT_TRUE(sx::test::write_zip(archive, {{"llama-server", kServer, ZIP_OPSYS_UNIX, sx::test::unix_attrs(0100755)}}));
    else
      ASSERT_TRUE(sx::test::write_tar_gz(archive, {{"llama-server", kServer, 0755}}));
    fs::path server = w.engines() / "b6000-cpu/llama-server";
    fs::create_directories(server.parent_path());
    // A copy of a real binary sits exactly where the archive will put its server. It keeps its
    // execute permission, so it can be started from there.
    fs::copy_file("/bin/sleep", server);
    auto child = sx::Child::spawn({.program = server.string(), .args = {"30"}}, nullptr, nullptr);
    ASSERT_TRUE(child) << child.error();
    // The file counts as busy once the child is executing it; the pause leaves time to get that
    // far before the import starts.
    std::this_thread::sleep_for(100ms);

    w.app->dialogs.next_files = {archive.string()};
    auto r = w.run("import_engine_zip");
    (*child)->kill_and_wait();
    // Checked after the child has been killed, because a failed ASSERT returns at once and would
    // leave it running.
    ASSERT_TRUE(r) << name << ": " << r.error();
    EXPECT_EQ(file_text(server), kServer) << name;
  }();
}

// CUDA wins over Vulkan, and a runtime library adds its major version: libcudart.so.12.4.127 gives
// "cuda-12". With cudart 12 and cublas 13 side by side the result is "cuda-13". Names are matched
// from their start and in either letter case, so "xggml-vulkan.dll" counts for nothing.
TEST(EngineFolderVariant, LibraryNames) {
  struct Case {
    std::vector<const char*> entries;
    const char* variant;
  } cases[] = {
      {{"ggml-cuda.dll", "ggml-vulkan.dll"}, "cuda"},
      {{"cudart64_12.dll", "cublas64_13.dll"}, "cuda-13"},
      {{"cudart64_12.dll", "ggml-cuda.dll"}, "cuda-12"},
      {{"GGML-VULKAN.DLL"}, "vulkan"},
      {{"xggml-vulkan.dll"}, "cpu"},
      {{"libggml-vulkan.so"}, "vulkan"},
      {{"libggml-cuda.so", "libggml-base.so"}, "cuda"},
      {{"libcudart.so.12.4.127", "libggml-cuda.so"}, "cuda-12"},
      {{"libcublas.so.13"}, "cuda-13"},
      {{"libggml-base.so", "libggml-cpu.so"}, "cpu"},
      {{}, "cpu"},
  };
  for (auto& c : cases) {
    // A fresh folder per case, since files left by the previous case would change the variant.
    TempDir d;
    std::string label;
    for (auto e : c.entries) {
      touch(d / e);
      label += std::string(e) + " ";
    }
    EXPECT_EQ(sx::engine_folder_variant(d.path()), c.variant) << label;
  }
  EXPECT_FALSE(sx::has_entry_with_prefix("/nonexistent-folder", "ggml"));
}

TEST(EngineFolderVariant, VersionTag) {
  EXPECT_EQ(sx::version_tag("version: 6500 (a1b2c3)\nbuilt with cc"), "b6500");
  // Newer builds: a version of their own, the build number in parentheses.
  EXPECT_EQ(sx::version_tag("version: 0.1.1-dev (build 10470, commit 34af94cd9)\n"
                            "built with GNU 12.2.0 for Linux x86_64"),
            "b10470");
  // The number right after "version:" wins, and the "build 7" further down does not replace it.
  EXPECT_EQ(sx::version_tag("version: 6500 (a1b2c3)\nbuild 7 (b)"), "b6500");
  // Whitespace between the colon and the number is skipped, a line break included. Without the
  // colon, or without a number, the tag falls back to "local".
  EXPECT_EQ(sx::version_tag("load_backend: ...\nversion:\t\n 42"), "b42");
  EXPECT_EQ(sx::version_tag("version: unknown"), "local");
  EXPECT_EQ(sx::version_tag("version 6500"), "local");
  EXPECT_EQ(sx::version_tag(""), "local");
}

TEST(ImportEngineDir, ServerInASubFolder) {
  World w;
  fs::path root = w.tmp / "llama.cpp";
  // The version on standard error only, as some builds print it.
  write_script(root / "build/bin/llama-server", "echo 'version: 6500 (deadbeef)' >&2");
  touch(root / "build/bin/libggml-vulkan.so");
  touch(root / "ggml-cuda.dll");  // beside the chosen folder, not the server
  w.app->dialogs.next_folder = root.string();
  auto r = w.run("import_engine_dir");
  ASSERT_TRUE(r) << r.error();
  // The tag comes from running the server, and the variant from the libraries beside it.
  EngineInfo want{"b6500", "vulkan", (root / "build/bin/llama-server").string()};
  EXPECT_EQ(r->dump(), sx::serialize_engine_info(want));
  EXPECT_EQ(sx::read_engine_info(), want);
  EXPECT_TRUE(w.compat_cleared());
  EXPECT_TRUE(w.engine_slot_cleared());
  EXPECT_TRUE(w.engine_folders().empty());  // nothing copied

  // Again: the same record, the records emptied again.
  {
    // World leaves no_spec alone, so filling it now makes the second import prove that this list
    // is emptied too, even though the record itself does not change.
    std::lock_guard lk(w.app->state.settings_mu);
    w.app->state.settings.no_spec = {"/m/c.gguf"};
  }
  r = w.run("import_engine_dir");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), sx::serialize_engine_info(want));
  EXPECT_TRUE(w.compat_cleared());
}

TEST(ImportEngineDir, NoVersionCancelAndNoServer) {
  World w;
  fs::path root = w.tmp / "mine";
  // Neither a missing number nor a non-zero exit status rejects the server; the tag just becomes
  // "local".
  write_script(root / "llama-server", "echo 'version: dev build'; exit 3");
  auto r = sx::import_engine_folder(root);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (EngineInfo{"local", "cpu", (root / "llama-server").string()}));

  // Cancelled: null, settings untouched.
  w.app->dialogs.next_folder.reset();
  auto c = w.run("import_engine_dir");
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(c->is_null());
  // This also shows that the direct import_engine_folder() call above left the compatibility
  // records alone; emptying them belongs to the command.
  EXPECT_FALSE(w.compat_cleared());

  w.app->dialogs.next_folder = (w.tmp / "home").string();
  fs::create_directories(w.tmp / "home");
  c = w.run("import_engine_dir");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "这个文件夹里没有 llama-server，请选 llama.cpp 解压后的那个文件夹");
  // The failed import keeps the record written by the first one.
  EXPECT_EQ(sx::read_engine_info(), *r);
  EXPECT_FALSE(w.compat_cleared());
}

TEST(ImportEngineDir, HangingVersionRunIsBounded) {
  EXPECT_EQ(sx::EngineProbeOptions{}.limit, 20s);
  World w;
  fs::path root = w.tmp / "hang";
  // The shell writes its own pid and then execs sleep, which keeps that pid. The number in the
  // file therefore names the process that has to be stopped.
  write_script(root / "llama-server", "echo $$ > \"$(dirname \"$0\")/pid\"\nexec sleep 60");
  auto start = std::chrono::steady_clock::now();
  auto r = sx::import_engine_folder(root, {.limit = 500ms});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->tag, "local");
  // The lower bound, a little under the 500 ms limit to allow for timing, shows that the run was
  // given its time and did not simply fail at once.
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 30s);  // far from the minute it would run
  pid_t pid = std::stoi(file_text(root / "pid"));
  // Signal 0 only asks whether the pid exists. A killed child that nobody waited for would still
  // exist as a zombie, so this needs both steps.
  EXPECT_NE(::kill(pid, 0), 0);  // killed and reaped
}
