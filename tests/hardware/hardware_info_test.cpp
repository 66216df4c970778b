/*
 * Covers the layer above detection: hardware_info caches a detection in the app state, applies the
 * user's manual GPU once when detecting, and lays the stored video memory baseline over the answer
 * while a server child runs. The override, the baseline and the live reading of memory use are
 * also tested directly on hand-built Hardware values. Tests that go through the app pair a fake
 * Machine with a TestApp, whose state is shared and is touched here only under its mutexes. The
 * last tests bound the waiting time and fix the JSON form.
 */
#include "hardware/hardware_info.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "hardware/machine.hpp"
#include "server/server_proc.hpp"

namespace {

using namespace sx;
using sx::test::kGiB;
using sx::test::kMiB;
using sx::test::Machine;
using sx::test::TestApp;
using namespace std::chrono_literals;

// Only the environment is replaced; the detection limit keeps its default, which the timeout test
// overrides itself.
HardwareOptions options(const Machine& m) {
  HardwareOptions o;
  o.env = m.env();
  return o;
}

// A machine with one NVIDIA card that nvidia-smi describes.
void one_rtx_4090(Machine& m) {
  // No memory size is given, so the 24 GiB seen by the tests can only come from the nvidia-smi
  // row.
  m.card("card0", "0000:01:00.0", "0x10de", "0x2684");
  m.lspci_device("0000:01:00.0", "NVIDIA Corporation", "AD102 [GeForce RTX 4090]");
  m.nvidia_rows("NVIDIA GeForce RTX 4090, 24576, 512, 550.54.14\n");
  m.nvidia_header("CUDA Version: 12.4");
}

// The number of program runs shows whether a detection took place, and the changed used figure
// shows which data an answer came from. Passing true as the second argument forces a new
// detection, whose result also replaces the cached one.
TEST(HardwareInfo, DetectsOnceThenAnswersFromTheCache) {
  Machine m;
  one_rtx_4090(m);
  TestApp t;
  auto first = hardware_info(t.app, false, {}, options(m));
  ASSERT_TRUE(first) << first.error();
  ASSERT_EQ(first->gpus.size(), 1u);
  const size_t runs = m.runs().size();
  EXPECT_EQ(runs, 3u);  // query, header, lspci

  // The fake now reports 9000 MiB instead of 512, so an answer that bypassed the cache would
  // differ from the first.
  m.nvidia_rows("NVIDIA GeForce RTX 4090, 24576, 9000, 550.54.14\n");
  auto second = hardware_info(t.app, false, {}, options(m));
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(m.runs().size(), runs);  // no outside program ran

  auto fresh = hardware_info(t.app, true, {}, options(m));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->gpus[0].vram_used_bytes, 9000 * kMiB);
  EXPECT_GT(m.runs().size(), runs);
  std::lock_guard lk(t.state.hardware_mu);
  EXPECT_EQ(t.state.hardware_cache, *fresh);
}

TEST(HardwareInfo, ManualGpuIsAppliedAtDetectionAndCachedWithIt) {
  Machine m;
  one_rtx_4090(m);
  Settings s;
  // Vendor, name and size in GB. "RTX 4090" matches the detected card by its name key, so the 20
  // replaces the detected 24 while the full name and the driver stay.
  s.gpu_override = GpuOverride{"nvidia", "RTX 4090", 20};
  TestApp t(s);
  auto hw = hardware_info(t.app, false, {}, options(m));
  ASSERT_TRUE(hw);
  ASSERT_EQ(hw->gpus.size(), 1u);  // matched, not appended
  EXPECT_EQ(hw->gpus[0].name, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(hw->gpus[0].vram_bytes, 20 * kGiB);
  EXPECT_EQ(hw->gpus[0].driver, "550.54.14");
  EXPECT_EQ(hw->primary_gpu, std::optional<std::size_t>(0));
  // Detection alone answers "vulkan"; it is the manual NVIDIA entry that switches the backend to
  // "cuda".
  EXPECT_EQ(hw->backend, "cuda");

  // The cached copy already holds it; it is not applied a second time.
  {
    std::lock_guard lk(t.state.settings_mu);
    // This matches no detected card, so applying it would append a second GPU and the comparison
    // below would fail. A changed setting therefore has no effect until the next fresh detection.
    t.state.settings.gpu_override = GpuOverride{"amd", "Some other card", 8};
  }
  auto again = hardware_info(t.app, false, {}, options(m));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *hw);
}

// An override without a positive size is ignored. Otherwise it updates the first GPU whose name
// matches, or appends a new one, and makes that GPU primary. The backend then follows the vendor:
// "cuda" for nvidia, "metal" for apple, "vulkan" for the others tested.
TEST(GpuOverride, Cases) {
  // Builds a new value on every call because apply_gpu_override changes its argument in place. It
  // starts with GPU 0 as primary and "vulkan", so the ignored overrides must leave exactly that.
  auto detected = [] {
    Hardware hw;
    hw.gpus = {
        {"NVIDIA GeForce RTX 3060", "nvidia", 12 * kGiB, 100 * kMiB, "550", false, "12.4", 360},
        {"Intel UHD Graphics 770", "intel", 0, std::nullopt, "", true, std::nullopt, 300},
        {"AMD Radeon 780M", "amd", 512 * kMiB, std::nullopt, "", true, std::nullopt, 90},
    };
    hw.primary_gpu = 0;
    hw.backend = "vulkan";
    return hw;
  };
  struct Case {
    const char* what;
    // The size is a fraction of GB converted to bytes: 11.5 becomes 11 GiB + 512 MiB. 1e30 does
    // not fit into 64 bits and must end at UINT64_MAX, since converting an out-of-range double to
    // an integer is undefined.
    std::optional<GpuOverride> ov;
    std::size_t index;  // the primary GPU afterwards
    GpuInfo gpu;        // its record afterwards
    const char* backend;
    // Stays at 3 when a listed GPU was matched or the override was ignored, and becomes 4 when one
    // was appended.
    std::size_t count;
  } cases[] = {
      {"absent", std::nullopt, 0, detected().gpus[0], "vulkan", 3},
      {"vram 0", GpuOverride{"amd", "AMD Radeon 780M", 0}, 0, detected().gpus[0], "vulkan", 3},
      {"negative", GpuOverride{"amd", "AMD Radeon 780M", -4}, 0, detected().gpus[0], "vulkan", 3},
      {"a listed GPU", GpuOverride{"nvidia", "  rtx 3060 ", 11.5}, 0,
       {"NVIDIA GeForce RTX 3060", "nvidia", 11 * kGiB + 512 * kMiB, 100 * kMiB, "550", false, "12.4", 360},
       "cuda", 3},
      {"a new one, empty name", GpuOverride{"intel", "   ", 8}, 3,
       {"手动指定的显卡", "intel", 8 * kGiB, std::nullopt, "", false, std::nullopt, 300}, "vulkan", 4},
      {"apple", GpuOverride{"apple", "Apple M4 Max", 96}, 3,
       {"Apple M4 Max", "apple", 96 * kGiB, std::nullopt, "", false, std::nullopt, 546}, "metal", 4},
      {"odd vendor spelling", GpuOverride{"NVIDIA", "Radeon RX 7900 XTX", 24}, 3,
       {"Radeon RX 7900 XTX", "amd", 24 * kGiB, std::nullopt, "", false, std::nullopt, 960}, "vulkan", 4},
      {"an empty key matches the first GPU", GpuOverride{"nvidia", "GeForce", 12}, 0,
       {"NVIDIA GeForce RTX 3060", "nvidia", 12 * kGiB, 100 * kMiB, "550", false, "12.4", 360}, "cuda", 3},
      {"an unusable integrated GPU becomes discrete", GpuOverride{"intel", "Intel UHD Graphics 770", 6}, 1,
       {"Intel UHD Graphics 770", "intel", 6 * kGiB, std::nullopt, "", false, std::nullopt, 300}, "vulkan", 3},
      {"a usable integrated GPU stays integrated", GpuOverride{"amd", "AMD Radeon 780M", 16}, 2,
       {"AMD Radeon 780M", "amd", 16 * kGiB, std::nullopt, "", true, std::nullopt, 90}, "vulkan", 3},
      {"a huge size saturates", GpuOverride{"amd", "AMD Radeon 780M", 1e30}, 2,
       {"AMD Radeon 780M", "amd", UINT64_MAX, std::nullopt, "", true, std::nullopt, 90}, "vulkan", 3},
  };
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.what);
    Hardware hw = detected();
    apply_gpu_override(hw, c.ov);
    ASSERT_EQ(hw.gpus.size(), c.count) << c.what;
    EXPECT_EQ(hw.primary_gpu, std::optional<std::size_t>(c.index)) << c.what;
    // The whole record is compared: a matched GPU keeps its used figure, driver and CUDA version,
    // while an appended one has none of them and gets its bandwidth from its name, such as 546 for
    // the M4 Max.
    EXPECT_EQ(hw.gpus[c.index], c.gpu) << c.what;
    EXPECT_EQ(hw.backend, c.backend) << c.what;
  }();
}

// While a model is loaded, the card's used figure would include the model itself, so the baseline
// is reported instead. The test goes through no child, a child with a cached answer, the child
// gone, and a child during a refresh.
TEST(VramBaseline, HoldsWhileAChildRunsInTheServerSlot) {
  Machine m;
  one_rtx_4090(m);
  TestApp t;
  const std::uint64_t baseline = 1288490189;  // about 1.2 GiB
  // The setter takes neither an app nor a slot, so the figure is not tied to this TestApp. A test
  // that depends on the baseline has to set its own.
  set_vram_baseline(baseline);

  auto before = hardware_info(t.app, false, {}, options(m));
  ASSERT_TRUE(before);
  EXPECT_EQ(before->gpus[0].vram_used_bytes, 512 * kMiB);  // no child: the detected figure

  auto child = Child::spawn({"sleep", {"30"}}, nullptr, nullptr);
  ASSERT_TRUE(child) << child.error();
  {
    // The slot is shared state, so its process is filled in under its mutex. The scope releases
    // the lock before hardware_info is called.
    std::lock_guard lk(t.state.server_slot->mu);
    t.state.server_slot->proc = ServerProc{};
    t.state.server_slot->proc->child = *child;
  }
  m.nvidia_rows("NVIDIA GeForce RTX 4090, 24576, 20000, 550.54.14\n");  // the model's load
  auto cached = hardware_info(t.app, false, {}, options(m));
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->gpus[0].vram_used_bytes, baseline);
  EXPECT_EQ(cached->gpus[0].vram_bytes, 24 * kGiB);

  kill_server_child(*t.state.server_slot);
  auto after = hardware_info(t.app, false, {}, options(m));
  ASSERT_TRUE(after);
  // The detected 512 MiB comes back without a new detection, so the baseline was laid over the
  // returned copy and never written into the cache.
  EXPECT_EQ(after->gpus[0].vram_used_bytes, 512 * kMiB);

  // A refresh while the model runs reports (and keeps) the baseline, not the
  // model's own load.
  auto again = Child::spawn({"sleep", {"30"}}, nullptr, nullptr);
  ASSERT_TRUE(again);
  {
    std::lock_guard lk(t.state.server_slot->mu);
    t.state.server_slot->proc = ServerProc{};
    t.state.server_slot->proc->child = *again;
  }
  // The fake card reports 20000 MiB in use by now. A refresh that took this over would count the
  // running model as memory already occupied.
  auto fresh = hardware_info(t.app, true, {}, options(m));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->gpus[0].vram_used_bytes, baseline);
  kill_server_child(*t.state.server_slot);
}

// The baseline of 40 GiB is larger than the 24 GiB card, so the result must be cut to the card's
// size. With the AMD card as primary nothing may change, and its used figure stays empty.
TEST(VramBaseline, OnlyThePrimaryNvidiaGpuAndNeverAboveItsSize) {
  ServerSlot slot;
  auto child = Child::spawn({"sleep", {"30"}}, nullptr, nullptr);
  ASSERT_TRUE(child);
  slot.proc = ServerProc{};
  slot.proc->child = *child;
  set_vram_baseline(40 * kGiB);

  Hardware hw;
  hw.gpus = {{"AMD Radeon RX 7800 XT", "amd", 16 * kGiB, std::nullopt, "", false, std::nullopt, 624},
             {"NVIDIA GeForce RTX 4090", "nvidia", 24 * kGiB, 1 * kGiB, "550", false, "12.4", 1008}};
  hw.primary_gpu = 1;
  apply_vram_baseline(slot, hw);
  EXPECT_EQ(hw.gpus[1].vram_used_bytes, 24 * kGiB);

  hw.primary_gpu = 0;
  apply_vram_baseline(slot, hw);
  EXPECT_EQ(hw.gpus[0].vram_used_bytes, std::nullopt);

  hw.primary_gpu = 7;  // out of range: ignored
  // Nothing is compared afterwards: the point is that index 7 in a list of two is not followed.
  apply_vram_baseline(slot, hw);
  kill_server_child(slot);
}

// The figure in use before a model start must be the primary card's, not
// whatever card nvidia-smi happens to list first.
TEST(LiveReading, ReadsThePrimaryGpusRow) {
  // The primary card is deliberately the second row, chosen for its 24 GiB against 12 GiB, so
  // reading just the first row would give the wrong card's figure.
  Machine m;
  m.nvidia_rows("NVIDIA GeForce RTX 3060, 12288, 100, 550\nNVIDIA GeForce RTX 4090, 24576, 2048, 550\n");
  m.memory(64 * kGiB, 40 * kGiB);
  Hardware hw = detect_hardware(m.env());
  ASSERT_EQ(hw.primary_gpu, std::optional<std::size_t>(1));

  // The figures change after detection, so each wrong source would show: 2048 is the stale value
  // in hw, 300 the other card's row, and only 4096 is the live figure of the primary.
  m.nvidia_rows("NVIDIA GeForce RTX 3060, 12288, 300, 550\nNVIDIA GeForce RTX 4090, 24576, 4096, 550\n");
  LiveReading r = live_reading(hw, m.env());
  EXPECT_EQ(r.vram_used, 4096 * kMiB);
  EXPECT_EQ(r.ram_total, 64 * kGiB);
  EXPECT_EQ(r.ram_available, 40 * kGiB);

  m.nvidia_exit(1);
  // A failed nvidia-smi run gives an empty figure, not the older one still held in hw.
  EXPECT_EQ(live_reading(hw, m.env()).vram_used, std::nullopt);
}

// The row is found by name first; equal names are told apart by their order among the cards. If no
// name matches, a single NVIDIA card with a single row is still taken as the same card, but with
// two rows the answer stays empty, because a guess could read the wrong card.
TEST(LiveReading, RowOfThePrimaryGpu) {
  auto rows = [](std::vector<std::string> names) {
    std::vector<NvidiaRow> out;
    for (auto& n : names) out.push_back({n, 24 * kGiB, 0, "550"});
    return out;
  };
  // Pairs are vendor then name, the reverse of GpuInfo's first two fields. All sizes are equal
  // here and in rows(), so only names and order can decide.
  auto hw = [](std::vector<std::pair<std::string, std::string>> gpus, std::optional<std::size_t> primary) {
    Hardware h;
    for (auto& [vendor, name] : gpus) h.gpus.push_back({name, vendor, 24 * kGiB, 0, "", false, std::nullopt, 1});
    h.primary_gpu = primary;
    return h;
  };
  const std::string a = "NVIDIA GeForce RTX 4090", b = "NVIDIA GeForce RTX 3090";
  struct Case {
    const char* what;
    Hardware hw;
    std::vector<NvidiaRow> rows;
    // This is an index into the rows, not into the GPU list. With an AMD card in front, the
    // primary is GPU 1 but its row is 0.
    std::optional<std::size_t> row;
  } cases[] = {
      {"second of two", hw({{"nvidia", b}, {"nvidia", a}}, 1), rows({b, a}), 1},
      {"twins: by order", hw({{"nvidia", a}, {"nvidia", a}}, 1), rows({a, a}), 1},
      {"an AMD card before", hw({{"amd", "AMD Radeon RX 7800 XT"}, {"nvidia", a}}, 1), rows({a}), 0},
      {"declared by hand", hw({{"nvidia", b}, {"nvidia", "RTX 4090"}}, 1), rows({b, a}), 1},
      {"one NVIDIA card", hw({{"nvidia", "My card"}}, 0), rows({a}), 0},
      {"cannot tell", hw({{"nvidia", "My card"}}, 0), rows({a, b}), std::nullopt},
      {"primary not NVIDIA", hw({{"amd", "AMD Radeon RX 7800 XT"}}, 0), rows({a}), std::nullopt},
      {"no primary", hw({{"nvidia", a}}, std::nullopt), rows({a}), std::nullopt},
      {"no rows", hw({{"nvidia", a}}, 0), rows({}), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(primary_nvidia_row(c.hw, c.rows), c.row) << c.what;
}

// The caller must get an answer even though the detection itself is stuck, and a timeout must not
// store a partial result in the cache.
TEST(HardwareInfo, DetectionWaitIsBounded) {
  Machine m;
  m.nvidia_hangs();
  HardwareOptions o;
  // The program's own limit is set far above detect_limit, so only the 300 ms bound on the wait
  // can produce the error expected here.
  o.env = m.env(300s);  // the program itself would hang for minutes
  o.detect_limit = 300ms;
  auto t0 = std::chrono::steady_clock::now();
  {
    // The app lives in an inner scope so that its shutdown falls within the measured time; a
    // shutdown that waited for the hanging program would break the bound below.
    TestApp t;
    auto hw = hardware_info(t.app, false, {}, o);
    ASSERT_FALSE(hw);
    EXPECT_EQ(hw.error(), "硬件检测超时");
    {
      std::lock_guard lk(t.state.hardware_mu);
      EXPECT_FALSE(t.state.hardware_cache);  // left as it was
    }

    std::stop_source cancel;
    // Stop is requested before the call, so the answer must be the cancellation message and not
    // the timeout message, although the detection hangs as before.
    cancel.request_stop();
    auto stopped = hardware_info(t.app, false, cancel.get_token(), o);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "已取消");
  }  // the runtime's shutdown ends the hanging program
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
}

// The dumped text is compared, not parsed objects, because only the text shows the order of the
// keys. It also pins that an empty used figure is written as null and not left out.
TEST(HardwareJson, KeysInDeclarationOrder) {
  Hardware hw;
  hw.gpus = {{"G", "nvidia", 2, std::nullopt, "d", false, "12.4", 1.5}};
  hw.primary_gpu = 0;
  hw.backend = "vulkan";
  hw.cpu = {"C", 4, 8, true, false};
  // Only the two sizes are set. The memory kind, speed, stick count and the bandwidth of 45.0 in
  // the expected text are the defaults of the type, so changing a default breaks this test.
  hw.memory.total_bytes = 10;
  hw.memory.available_bytes = 5;
  hw.disks = {{"/", 100, 50, true}};
  EXPECT_EQ(hardware_json(hw).dump(),
            R"({"gpus":[{"name":"G","vendor":"nvidia","vram_bytes":2,"vram_used_bytes":null,)"
            R"("driver":"d","integrated":false,"cuda_version":"12.4","bandwidth_gbs":1.5}],)"
            R"("primary_gpu":0,"backend":"vulkan","cpu":{"name":"C","physical_cores":4,)"
            R"("logical_cores":8,"avx2":true,"avx512":false},"memory":{"total_bytes":10,)"
            R"("available_bytes":5,"kind":"未知","speed_mts":0,"sticks":0,"bandwidth_gbs":45.0},)"
            R"("disks":[{"mount":"/","total_bytes":100,"available_bytes":50,"is_ssd":true}]})");
}

}  // namespace
