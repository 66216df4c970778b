// Live memory figures and the system monitor: nvidia-smi rows, the fallback
// to the cached record, and a real busy engine child measured by the sampler.
#include "monitor/monitor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <cmath>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/dispatcher.hpp"
#include "hardware/hardware_info.hpp"
#include "hardware/machine.hpp"
#include "server/server_proc.hpp"
#include "util/process.hpp"

namespace {

using namespace sx;
using sx::test::kGiB;
using sx::test::kMiB;
using sx::test::Machine;
using sx::test::TestApp;

GpuInfo gpu(std::string name, std::string vendor, std::uint64_t vram, bool integrated = false) {
  GpuInfo g;
  g.name = std::move(name);
  g.vendor = std::move(vendor);
  g.vram_bytes = vram;
  g.integrated = integrated;
  return g;
}

struct Cmd {
  CommandTable table;
  TestApp& ta;
  explicit Cmd(TestApp& t) : ta(t) { register_monitor_commands(table); }
  CmdResult call(const std::string& name) {
    std::promise<CmdResult> p;
    auto f = p.get_future();
    command_dispatcher(ta.app, table, CommandCall{name, nlohmann::json::object(), {}, [&](CmdResult r) { p.set_value(std::move(r)); }});
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::unexpected(std::string("no answer"));
    return f.get();
  }
};

TEST(Monitor, GpuStatLines) {
  auto g = parse_gpu_stat_line(" NVIDIA GeForce RTX 4090 , 37, 1024.9, 24564, 61, [N/A], 450.00 ");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->name, "NVIDIA GeForce RTX 4090");
  EXPECT_FLOAT_EQ(*g->util, 37);
  EXPECT_EQ(g->vram_used, 1024 * kMiB);
  EXPECT_EQ(g->vram_total, 24564 * kMiB);
  EXPECT_FLOAT_EQ(*g->temp, 61);
  EXPECT_FALSE(g->power);
  EXPECT_FLOAT_EQ(*g->power_limit, 450);
  auto n = parse_gpu_stat_line("X, [Not Supported], -5, abc, [N/A], 10, 0");
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->util);
  EXPECT_EQ(n->vram_used, 0u);
  EXPECT_EQ(n->vram_total, 0u);
  EXPECT_FALSE(parse_gpu_stat_line("a, 1, 2, 3, 4, 5"));
}

TEST(Monitor, LiveStatsReadThePrimaryGpuOwnRow) {
  Machine m;
  m.memory(64 * kGiB, 40 * kGiB);
  // The primary GPU is the second card nvidia-smi lists.
  m.nvidia_rows("NVIDIA GeForce GTX 1650, 4096, 3000, 550.54\nNVIDIA GeForce RTX 4090, 24564, 7000, 550.54\n");
  TestApp t;
  Hardware hw;
  hw.gpus = {gpu("NVIDIA GeForce GTX 1650", "nvidia", 4096 * kMiB), gpu("NVIDIA GeForce RTX 4090", "nvidia", 24564 * kMiB)};
  hw.primary_gpu = 1;
  {
    std::lock_guard lk(t.state.hardware_mu);
    t.state.hardware_cache = hw;
  }
  monitor_env() = m.env();
  Cmd c(t);
  auto r = c.call("live_stats");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->dump(), nlohmann::ordered_json({{"vram_used", 7000 * kMiB}, {"vram_total", 24564 * kMiB},
                                               {"ram_used", 24 * kGiB}, {"ram_total", 64 * kGiB}}).dump());

  // Not NVIDIA, or no primary GPU: nothing to read from nvidia-smi.
  LiveReading rd{std::uint64_t{5}, 10, 20};
  Hardware amd;
  amd.gpus = {gpu("AMD Radeon RX 7900 XTX", "amd", 24 * kGiB)};
  amd.primary_gpu = 0;
  EXPECT_EQ(live_stats_json(live_stats_from(amd, rd)).dump(),
            R"({"vram_used":null,"vram_total":25769803776,"ram_used":0,"ram_total":10})");
  EXPECT_EQ(live_stats_json(live_stats_from(Hardware{}, rd)).dump(),
            R"({"vram_used":null,"vram_total":0,"ram_used":0,"ram_total":10})");
  monitor_env() = HwEnv{};
}

TEST(Monitor, GpusFromNvidiaSmiOrTheCachedRecord) {
  Machine m;
  monitor_env() = m.env();
  TestApp t;
  Cmd c(t);
  reset_monitor_sampler();
  // Nothing detected yet and no nvidia-smi answer: no GPU cards at all.
  m.nvidia_exit(9);
  auto none = c.call("sys_monitor");
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ((*none)["gpus"].dump(), "[]");
  EXPECT_EQ((*none)["procs"].dump(), "[]");
  EXPECT_EQ((*none)["cores"], 1);
  EXPECT_EQ((*none)["cpu_name"], "Test CPU");

  // An AMD card and an integrated GPU in the cache: only the AMD card, load unknown.
  Hardware hw;
  hw.gpus = {gpu("AMD Radeon RX 7800 XT", "amd", 16 * kGiB), gpu("AMD Radeon 780M Graphics", "amd", 2 * kGiB, true)};
  {
    std::lock_guard lk(t.state.hardware_mu);
    t.state.hardware_cache = hw;
  }
  auto fb = c.call("sys_monitor");
  ASSERT_TRUE(fb);
  EXPECT_EQ((*fb)["gpus"].dump(),
            R"([{"name":"AMD Radeon RX 7800 XT","util":null,"vram_used":0,"vram_total":17179869184,"temp":null,"power":null,"power_limit":null}])");

  // nvidia-smi answers: its rows replace the fallback.
  std::filesystem::remove(m.bin() / "nvidia-smi.exit");
  m.nvidia_monitor("GPU A, 12, 100, 200, 70, 80.5, 300\nGPU B, [N/A], 0, 100, [N/A], [N/A], [N/A]\n");
  auto two = c.call("sys_monitor");
  ASSERT_TRUE(two);
  EXPECT_EQ((*two)["gpus"].size(), 2u);
  EXPECT_EQ((*two)["gpus"][0]["power"], 80.5);
  EXPECT_TRUE((*two)["gpus"][1]["util"].is_null());
  monitor_env() = HwEnv{};
}

TEST(Monitor, ABusyEngineChildShowsItsShareAndMemory) {
  reset_monitor_sampler();
  TestApp t;
  ProcessSpec how;
  how.program = "sh";
  how.args = {"-c", "while :; do :; done"};
  auto child = Child::spawn(how, nullptr, nullptr);
  ASSERT_TRUE(child) << child.error();
  {
    std::lock_guard lk(t.state.server_slot->mu);
    ServerProc p;
    p.child = *child;
    t.state.server_slot->proc = std::move(p);
  }
  Cmd c(t);
  auto first = c.call("sys_monitor");  // measures over its own 200 ms
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  auto second = c.call("sys_monitor");
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  const auto cores = (*second)["cores"].get<unsigned>();
  for (const auto& s : {*first, *second}) {
    ASSERT_EQ(s["procs"].size(), 1u) << s.dump();
    EXPECT_EQ(s["procs"][0]["name"], "对话模型");
    // One processor kept busy is at most 100 / cores percent of the machine;
    // how much of it the child gets depends on the machine's load (the
    // figures themselves are checked against a made-up /proc below).
    EXPECT_GE(s["procs"][0]["cpu"].get<double>(), 0.0) << s.dump();
    EXPECT_LE(s["procs"][0]["cpu"].get<double>(), 100.0 / cores * 1.1) << s.dump();
    EXPECT_GT(s["procs"][0]["mem"].get<std::uint64_t>(), 0u);
  }
  EXPECT_GT((*second)["mem_total"].get<std::uint64_t>(), 0u);
  kill_server_child(*t.state.server_slot);
  auto gone = c.call("sys_monitor");
  ASSERT_TRUE(gone);
  EXPECT_EQ((*gone)["procs"].dump(), "[]");
}

// The figures come from what /proc says: processor ticks of the engine
// child over the time between two samples, its resident pages, and the
// machine's busy share between two readings of /proc/stat.
TEST(Monitor, FiguresAreComputedFromWhatProcReports) {
  reset_monitor_sampler();
  Machine m;
  m.memory(16 * kGiB, 4 * kGiB);
  sx::test::put_file(m.proc() / "cpuinfo",
                     "processor\t: 0\nmodel name\t: Test CPU\n\nprocessor\t: 1\nmodel name\t: Test CPU\n\n"
                     "processor\t: 2\nmodel name\t: Test CPU\n\nprocessor\t: 3\nmodel name\t: Test CPU\n\n");
  auto child = Child::spawn({"sleep", {"30"}}, nullptr, nullptr);
  ASSERT_TRUE(child) << child.error();
  const auto dir = m.proc() / std::to_string((*child)->pid());
  // A command name with spaces and parentheses; utime and stime are fields 14 and 15.
  auto proc_stat = [&](unsigned utime, unsigned stime) {
    sx::test::put_file(dir / "stat", "4242 (llama (x) y) R 1 2 3 4 5 6 7 8 9 10 " + std::to_string(utime) + " " +
                                         std::to_string(stime) + " 0 0 20 0 1 0 100 0\n");
  };
  proc_stat(100, 50);
  sx::test::put_file(dir / "statm", "5000 250 10 1 0 100 0\n");
  sx::test::put_file(m.proc() / "stat", "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 1 0 1 8 0 0 0 0 0 0\n");
  monitor_env() = m.env();
  TestApp t;
  {
    std::lock_guard lk(t.state.server_slot->mu);
    ServerProc p;
    p.child = *child;
    t.state.server_slot->proc = std::move(p);
  }
  Cmd c(t);
  using Clock = std::chrono::steady_clock;
  const auto before1 = Clock::now();
  auto first = c.call("sys_monitor");
  const auto after1 = Clock::now();
  ASSERT_TRUE(first) << first.error();
  // Nothing changed in /proc during the first sample's own 200 ms.
  EXPECT_EQ((*first)["cores"], 4);
  EXPECT_EQ((*first)["cpu"].get<double>(), 0.0);
  ASSERT_EQ((*first)["procs"].size(), 1u) << first->dump();
  EXPECT_EQ((*first)["procs"][0]["cpu"].get<double>(), 0.0);
  EXPECT_EQ((*first)["procs"][0]["mem"].get<std::uint64_t>(), 250u * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
  EXPECT_EQ((*first)["mem_used"].get<std::uint64_t>(), 12 * kGiB);

  // 30 more ticks of the child; the machine: 800 more ticks, 600 of them idle.
  const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
  proc_stat(120, 60);
  sx::test::put_file(m.proc() / "stat", "cpu  200 0 200 1400 0 0 0 0 0 0\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto before2 = Clock::now();
  auto second = c.call("sys_monitor");
  const auto after2 = Clock::now();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NEAR((*second)["cpu"].get<double>(), 25.0, 1e-4);
  ASSERT_EQ((*second)["procs"].size(), 1u) << second->dump();
  // The sampler's own clock readings lie within ours: the time between its
  // two readings is bounded, and so is the share it computes.
  const double secs_min = std::chrono::duration<double>(before2 - after1).count();
  const double secs_max = std::chrono::duration<double>(after2 - before1).count();
  const double share = 30 / hz * 100 / 4;  // percent of the machine times seconds
  const double got = (*second)["procs"][0]["cpu"].get<double>();
  EXPECT_GE(got, share / secs_max * 0.999) << second->dump();
  EXPECT_LE(got, share / secs_min * 1.001) << second->dump();
  monitor_env() = HwEnv{};
  kill_server_child(*t.state.server_slot);
}

}  // namespace
