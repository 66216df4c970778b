/*
 * Checks how the device listing an engine prints becomes an EngineCheck and its JSON. The early
 * tests feed literal text to the line parser, the text cleaner and the listing reader; the later
 * ones run shell scripts in place of llama-server through list_engine_devices, which also fills a
 * process-wide GPU list. One test starts this same test program again as a child, steered by an
 * environment variable, to see which answers outlast a process. The last goes through the
 * engine_check command and the stored engine record.
 */
#include "engine/engine_check.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "app/startup.hpp"
#include "support/test_app.hpp"
#include "util/atomic_file.hpp"
#include "util/process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sx::EngineGpu;
using sx::test::ScopedEnv;
using sx::test::TempDir;

namespace {

const std::string kListing =
    "Available devices:\n  CUDA0: NVIDIA GeForce RTX 4090 (24563 MiB, 23000 MiB free)\n";

// The stream is a temporary, so the file is closed before its mode is set and before a caller runs
// it. Linux refuses to execute a file that is still open for writing.
fs::path write_script(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(p, fs::perms::owner_all);
  return p;
}

// Compared as text, so key order counts too. The listing's final newline is gone, and mib is the
// total (24563), not the free amount (23000). In these raw literals \n is a backslash and an n, as
// JSON writes a newline.
const std::string kListingJson =
    R"j({"bad_arch":[],"devices":"Available devices:\n  CUDA0: NVIDIA GeForce RTX 4090 (24563 MiB, 23000 MiB free)",)j"
    R"j("gpu_ok":true,"unknown":false,"gpus":[{"id":"CUDA0","name":"NVIDIA GeForce RTX 4090","mib":24563}]})j";

std::string dump(const sx::EngineCheck& c) { return sx::engine_check_json(c).dump(); }

// Calls the command's function directly on the calling thread; the Task kind is checked here but
// nothing is queued.
sx::CmdResult run_check(sx::App& app) {
  sx::CommandTable t;
  sx::register_engine_commands(t);
  auto def = t.find("engine_check");
  EXPECT_TRUE(def);
  EXPECT_EQ(def->run, sx::RunKind::Task);
  sx::Json none = sx::Json::object();
  sx::Args args("engine_check", none);
  sx::CallContext ctx{app, {}, {}};
  return def->fn(ctx, args);
}

}  // namespace

TEST(DeviceLine, Table) {
  // An id needs a known prefix in its exact case followed by digits, so "CUDA:" and "cuda0:" give
  // nothing. The first colon ends the id and only the last bracket group is cut from the name:
  // "(TM)" and "(RADV GFX1103_R1)" stay while "(8192 MiB, ...)" becomes 8192. Memory that is
  // absent, unreadable or too large for the number gives 0, and the device still counts.
  struct Case {
    const char* line;
    std::optional<EngineGpu> want;
  } cases[] = {
      {"  CUDA0: NVIDIA GeForce RTX 4090 (24563 MiB, 23000 MiB free)",
       EngineGpu{"CUDA0", "NVIDIA GeForce RTX 4090", 24563}},
      {"Vulkan1: AMD Radeon (TM) Graphics (RADV GFX1103_R1) (8192 MiB, 7000 MiB free)",
       EngineGpu{"Vulkan1", "AMD Radeon (TM) Graphics (RADV GFX1103_R1)", 8192}},
      {"ROCm12 : gfx1100 ( +512 MiB)", EngineGpu{"ROCm12", "gfx1100", 512}},
      {"Metal0: Apple M2", EngineGpu{"Metal0", "Apple M2", 0}},
      {"SYCL0: Intel Arc (unknown memory)", EngineGpu{"SYCL0", "Intel Arc", 0}},
      {"OpenCL0: Adreno (99999999999999999999999 MiB)", EngineGpu{"OpenCL0", "Adreno", 0}},
      {"HIP0: gfx90a ()", EngineGpu{"HIP0", "gfx90a", 0}},
      {"MTL0: Apple M3: GPU (16384 MiB)", EngineGpu{"MTL0", "Apple M3: GPU", 16384}},
      {"CUDA: NVIDIA GeForce RTX 4090 (24563 MiB)", std::nullopt},
      {"cuda0: NVIDIA GeForce RTX 4090 (24563 MiB)", std::nullopt},
      {"Available devices:", std::nullopt},
      {"CPU0: AMD Ryzen (0 MiB)", std::nullopt},
      {"no colon here CUDA0", std::nullopt},
      {"", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(sx::parse_device_line(c.line), c.want) << c.line;
}

TEST(DeviceListing, WhatTheOutputSays) {
  // The device line keeps its leading spaces; the result is exact.
  auto c = sx::read_device_listing(sx::clean_device_text(kListing), false);
  EXPECT_EQ(dump(c), kListingJson);

  // The heading alone: the engine sees no GPU, and that is known.
  c = sx::read_device_listing(sx::clean_device_text("Available devices:\n"), false);
  EXPECT_EQ(dump(c), R"({"bad_arch":[],"devices":"Available devices:","gpu_ok":false,"unknown":false,"gpus":[]})");

  // A CUDA start-up line without the heading: a GPU, but no conclusion.
  c = sx::read_device_listing(sx::clean_device_text("ggml_cuda_init: found 1 CUDA devices:\n"), false);
  // The two flags are independent and may both be set. The line has no device id, so the list
  // stays empty although a GPU was reported.
  EXPECT_TRUE(c.gpu_ok);
  EXPECT_TRUE(c.unknown);
  EXPECT_TRUE(c.gpus.empty());

  // A failed run says nothing, whatever text there was.
  c = sx::read_device_listing("Available devices:\n  CUDA0: x (1 MiB)", true);
  // The second argument marks the run as failed; it overrides a listing that would otherwise parse
  // to one GPU.
  EXPECT_EQ(dump(c), R"({"bad_arch":[],"devices":"","gpu_ok":false,"unknown":true,"gpus":[]})");

  // Line ends and trailing blanks go, blank lines are dropped, leading blanks stay, and no newline
  // is left at the end. Here "A  " becomes "A", and "  B" keeps its indent, which device lines
  // rely on.
  EXPECT_EQ(sx::clean_device_text("\r\nA  \r\n\n \t \n  B\t\r\n\n"), "A\n  B");
}

TEST(ListEngineDevices, RunsTheEngine) {
  TempDir tmp;
  // Both streams, the listing after a flood on standard error that would
  // fill a pipe nobody reads.
  auto server = write_script(
      tmp / "llama-server",
      "[ \"$1\" = --list-devices ] || exit 9\n"
      "head -c 300000 /dev/zero | tr '\\0' x >&2; echo >&2\n"
      "printf 'Available devices:\\n  CUDA0: NVIDIA GeForce RTX 4090 (24563 MiB, 23000 MiB free)\\n'\n"
      "printf '  Vulkan1: Other (100 MiB)  \\n\\n' >&2\nexit 1");
  // The script ends with status 1, yet the result is known: a listing that was printed counts
  // whatever the exit status.
  auto c = sx::list_engine_devices({"b1", "cpu", server.string()});
  EXPECT_FALSE(c.unknown);
  EXPECT_TRUE(c.gpu_ok);
  ASSERT_EQ(c.gpus.size(), 2u);
  EXPECT_EQ(c.gpus[1], (EngineGpu{"Vulkan1", "Other", 100}));
  // Only the two ends are compared, standard output first and the last line of standard error at
  // the end; what lies between, such as the flood, is left open.
  EXPECT_TRUE(c.devices.starts_with("Available devices:\n  CUDA0: "));
  EXPECT_TRUE(c.devices.ends_with("\n  Vulkan1: Other (100 MiB)"));
  EXPECT_EQ(sx::engine_gpu_list_copy(), c.gpus);

  // An engine that cannot start: unknown, and the list is emptied.
  fs::path plain = tmp / "not-executable";
  // An ordinary file without the execute bit, so starting it fails before there is any output.
  std::ofstream(plain) << "data";
  c = sx::list_engine_devices({"b1", "cpu", plain.string()});
  EXPECT_EQ(dump(c), R"({"bad_arch":[],"devices":"","gpu_ok":false,"unknown":true,"gpus":[]})");
  EXPECT_EQ(sx::engine_gpu_list_copy(), std::vector<EngineGpu>{});
}

// Only inside ListEngineDevices.KeptForTheSameBinaryInThisBoot, in a child
// copy of this test program: one run of the program (its start-up, then the
// engine check) on the data folder the parent chose.
TEST(ListEngineDevices, HelperChecksOnce) {
  const char* server = std::getenv("SX_HELPER_ENGINE");
  if (!server) GTEST_SKIP() << "runs only as the helper of ListEngineDevices.KeptForTheSameBinaryInThisBoot";
  sx::seed_process_values(sx::Settings{});
  auto c = sx::list_engine_devices({"b1", "cuda", server});
  // The marker lets the parent find this line among the test framework's own output.
  std::printf("CHECK %s\n", dump(c).c_str());
}

TEST(ListEngineDevices, KeptForTheSameBinaryInThisBoot) {
  TempDir tmp;
  // The children inherit this variable, so they and the parent use one data folder, and the parent
  // can edit the answer kept there.
  ScopedEnv xdg{"XDG_DATA_HOME", (tmp / "xdg").string()};
  const fs::path runs = tmp / "runs";
  // The script adds one line to the runs file each time it is started, so counting newlines there
  // counts the engine's runs. A file not yet made counts as 0.
  auto server = write_script(tmp / "e/llama-server",
                             "echo run >> '" + runs.string() + "'\nprintf '%s' '" + kListing + "'");
  auto asked = [&] {
    auto t = sx::read_file(runs).value_or("");
    return std::count(t.begin(), t.end(), '\n');
  };
  auto program_run = [&] {
    sx::ProcessSpec how;
    how.program = fs::read_symlink("/proc/self/exe").string();
    how.args = {"--gtest_filter=ListEngineDevices.HelperChecksOnce"};
    how.env_set = {{"SX_HELPER_ENGINE", server.string()}};
    auto r = sx::run_process(how);
    EXPECT_TRUE(r.ok()) << r.out << r.err;
    // This also shows that the helper really ran: a skipped test exits with success too, but
    // prints no CHECK line.
    EXPECT_NE(r.out.find("CHECK " + kListingJson), std::string::npos) << r.out;
  };

  // Within one run the engine is asked once.
  EXPECT_EQ(dump(sx::list_engine_devices({"b1", "cuda", server.string()})), kListingJson);
  EXPECT_EQ(dump(sx::list_engine_devices({"b1", "cuda", server.string()})), kListingJson);
  EXPECT_EQ(asked(), 1);

  // Runs of the program keep its answer in the data folder.
  program_run();
  program_run();
  // The first child asks the engine again, taking the count from 1 to 2; the second takes the
  // answer the first one kept.
  EXPECT_EQ(asked(), 2);

  // An answer from an earlier boot of the machine (a driver may have
  // changed since) is not taken.
  const fs::path kept = tmp / "xdg" / "Sarvenix" / "engines" / "engine-help.json";
  // Parsing without exceptions turns bad text into a discarded value, which the next check reports
  // as a failure.
  auto j = nlohmann::json::parse(sx::read_file(kept).value_or("{}"), nullptr, false);
  ASSERT_TRUE(j.is_object() && j.contains("devices_boot")) << j;
  // Nothing but the boot mark changes, so a new run of the engine can have no other cause.
  j["devices_boot"] = "another-boot";
  ASSERT_TRUE(sx::write_file_direct(kept, j.dump()));
  program_run();
  EXPECT_EQ(asked(), 3);
  program_run();
  // The third answer replaced the one with the foreign boot mark, so the next run finds it usable.
  EXPECT_EQ(asked(), 3);

  // Another binary is asked again.
  struct stat st {};
  ASSERT_EQ(::stat(server.c_str(), &st), 0);
  // Only the modification time moves, by five seconds; path, size and contents stay the same. That
  // alone must make the kept answer stale.
  timespec times[2] = {st.st_atim, {st.st_mtim.tv_sec + 5, st.st_mtim.tv_nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, server.c_str(), times, 0), 0);
  program_run();
  EXPECT_EQ(asked(), 4);
}

TEST(ListEngineDevices, HangingEngineIsKilledAtTheLimit) {
  EXPECT_EQ(sx::EngineCheckOptions{}.limit, 20s);
  TempDir tmp;
  {
    // An old entry is planted so that the empty list checked below proves it was cleared. The
    // inner block gives up the lock before the engine check, which writes this same list.
    auto& l = sx::engine_gpu_list();
    std::lock_guard lk(l.mu);
    l.gpus = std::vector<EngineGpu>{{"CUDA0", "old", 1}};
  }
  // The shell notes its process id and then becomes sleep through exec, so the noted id is that of
  // the hanging process itself. The heading is printed first to show that partial output of a
  // killed run is thrown away.
  auto server = write_script(tmp / "llama-server",
                             "echo $$ > \"$(dirname \"$0\")/pid\"\necho 'Available devices:'\nexec sleep 60");
  auto start = std::chrono::steady_clock::now();
  auto c = sx::list_engine_devices({"b1", "cpu", server.string()}, {.limit = 1s});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 30s);  // far from the minute it would run
  EXPECT_EQ(dump(c), R"({"bad_arch":[],"devices":"","gpu_ok":false,"unknown":true,"gpus":[]})");
  EXPECT_EQ(sx::engine_gpu_list_copy(), std::vector<EngineGpu>{});
  auto pid = sx::read_file(tmp / "pid");
  ASSERT_TRUE(pid);
  // Signal 0 delivers nothing and only asks whether the process exists. A killed child that nobody
  // has waited for would still exist, so this checks the reaping as well.
  EXPECT_NE(::kill(std::stoi(*pid), 0), 0);
}

TEST(EngineCheckCommand, NullWithoutEngineElseTheResult) {
  TempDir tmp;
  // Both variables are set before the app is built, so an engine installed for the account running
  // the tests cannot be found.
  ScopedEnv home{"HOME", (tmp / "home").string()};
  ScopedEnv xdg{"XDG_DATA_HOME", (tmp / "xdg").string()};
  sx::test::TestApp app;
  auto r = run_check(app.app);
  ASSERT_TRUE(r) << r.error();
  // Having no engine is a successful null result, not an error.
  EXPECT_TRUE(r->is_null());

  auto server = write_script(tmp / "e/llama-server", "printf '%s' '" + kListing + "'");
  // The same app object sees the record on its next call, without a restart.
  ASSERT_TRUE(sx::write_engine_info({"b1", "cuda", server.string()}));
  r = run_check(app.app);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), kListingJson);
}
