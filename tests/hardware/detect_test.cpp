/*
 * Exercises GPU detection against a faked machine: a Machine holds DRM card entries, lspci answers
 * and nvidia-smi output, and its env() is what the detection functions read instead of the real
 * host. Tests set up the machine, run detect_hardware or detect_gpus, then compare the resulting
 * GPU list, primary index and backend. The machine also records program runs, so some tests check
 * how often an outside tool was started. CSV parsing, run_capture and the choice of the primary
 * GPU are also tested on their own, the last on a hand-built Hardware. Everything the fake reports
 * must be set before the detecting call that is to see it.
 */
#include "hardware/detect.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "hardware/machine.hpp"

namespace {

using namespace sx;
using sx::test::kGiB;
using sx::test::kMiB;
using sx::test::Machine;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Of this text only the figure after "CUDA Version:" shows up in the results, as cuda_version
// "12.4"; the driver in a GpuInfo comes from the fourth field of the CSV row.
constexpr const char* kHeader =
    "+-----------------------------------------------------------------------------+\n"
    "| NVIDIA-SMI 550.54.14    Driver Version: 550.54.14    CUDA Version: 12.4     |\n";

// A row is name, total, used, driver. Each field is trimmed and the two sizes are counted in MiB,
// so 24576 becomes 24576 * kMiB, which is 24 GiB.
TEST(NvidiaSmiCsv, ParsesRows) {
  auto row = parse_nvidia_smi_csv(" NVIDIA GeForce RTX 4090 , 24576 , 512 , 550.54.14 ");
  ASSERT_TRUE(row);
  EXPECT_EQ(*row, (NvidiaRow{"NVIDIA GeForce RTX 4090", 24576 * kMiB, 512 * kMiB, "550.54.14"}));

  struct Case {
    const char* line;
    // total does double duty: when it is empty, the parser must return no row at all. A case with
    // a total must also give a used figure, because the loop dereferences both.
    std::optional<std::uint64_t> total, used;
  } cases[] = {
      {"A, 1024, [N/A], 1", 1024 * kMiB, 0},  // unreadable used figure counts as 0
      {"A, +1024, +8, 1", 1024 * kMiB, 8 * kMiB},
      {"A, 1024, 8, 1, extra, fields", 1024 * kMiB, 8 * kMiB},
      {"A, [N/A], 8, 1", std::nullopt, std::nullopt},  // unreadable total: no row
      {"A, -5, 8, 1", std::nullopt, std::nullopt},
      {"A, 1024, 8", std::nullopt, std::nullopt},  // too few fields
      {"A, 99999999999999999999, 8, 1", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
  };
  // Each case runs inside its own lambda because a failed ASSERT returns from the enclosing
  // function. Here it leaves just the lambda, so the remaining cases still run.
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.line);
    auto r = parse_nvidia_smi_csv(c.line);
    // This has to be an ASSERT: going on after a mismatch could dereference an empty total below.
    ASSERT_EQ(r.has_value(), c.total.has_value()) << c.line;
    if (r) {
      EXPECT_EQ(r->total_bytes, *c.total) << c.line;
      EXPECT_EQ(r->used_bytes, *c.used) << c.line;
    }
  }();
}

// NVIDIA cards at card0 and card2 around an AMD card: nvidia-smi's rows stand
// where the first NVIDIA card stood, and the programs run as often as needed.
TEST(DetectGpus, NvidiaRowsTakeThePlaceOfTheFirstNvidiaCard) {
  Machine m;
  m.card("card0", "0000:01:00.0", "0x10de", "0x2684");
  // Only the AMD card gets a memory size from sysfs. The sizes of the two NVIDIA cards must come
  // from the nvidia-smi rows, which is why their card() calls leave it out.
  m.card("card1", "0000:02:00.0", "0x1002", "0x747e", 16 * kGiB);
  m.card("card2", "0000:03:00.0", "0x10de", "0x2503");
  m.lspci_device("0000:01:00.0", "NVIDIA Corporation", "AD102 [GeForce RTX 4090]");
  m.lspci_device("0000:02:00.0", "Advanced Micro Devices, Inc. [AMD/ATI]", "Navi 32 [Radeon RX 7800 XT]");
  m.lspci_device("0000:03:00.0", "NVIDIA Corporation", "GA106 [GeForce RTX 3060]");
  m.nvidia_rows(
      "NVIDIA GeForce RTX 4090, 24576, 512, 550.54.14\n"
      "NVIDIA GeForce RTX 3060, 12288, [N/A], 550.54.14\n");
  m.nvidia_header(kHeader);

  Hardware hw = detect_hardware(m.env());
  ASSERT_EQ(hw.gpus.size(), 3u);
  const GpuInfo& a = hw.gpus[0];
  // Comparing the whole record also pins the fields that are easy to forget: not integrated, the
  // CUDA version copied from the header, and 1008 GB/s looked up from the card's name.
  EXPECT_EQ(a, (GpuInfo{"NVIDIA GeForce RTX 4090", "nvidia", 24576 * kMiB, 512 * kMiB,
                        "550.54.14", false, "12.4", 1008}));
  EXPECT_EQ(hw.gpus[1].name, "NVIDIA GeForce RTX 3060");
  EXPECT_EQ(hw.gpus[1].vram_used_bytes, std::optional<std::uint64_t>(0));  // N/A: 0, not null
  EXPECT_EQ(hw.gpus[1].cuda_version, "12.4");
  // Sysfs order is NVIDIA, AMD, NVIDIA. Both rows go in at index 0, where the first NVIDIA card
  // stood, and the second NVIDIA entry disappears, so the AMD card moves from index 1 to 2.
  EXPECT_EQ(hw.gpus[2], (GpuInfo{"AMD Radeon RX 7800 XT", "amd", 16 * kGiB, std::nullopt, "",
                                 false, std::nullopt, 624}));
  EXPECT_EQ(hw.primary_gpu, std::optional<std::size_t>(0));
  EXPECT_EQ(hw.backend, "vulkan");  // detection never picks cuda

  // nvidia-smi twice (query, then the header), lspci once per card.
  auto runs = m.runs();
  EXPECT_EQ(std::count_if(runs.begin(), runs.end(), [](auto& r) { return r.starts_with("nvidia-smi"); }), 2);
  EXPECT_EQ(std::count_if(runs.begin(), runs.end(), [](auto& r) { return r.starts_with("lspci"); }), 3);
}

// Without a memory file the size comes from the model name: an RX 7900 XTX is known to have 24 GB.
// Three card entries shrink to one GPU, first because two of them share a slot, then because the
// twin has the same name and size.
TEST(DetectGpus, KnownCardWithoutMemoryFileAndDuplicates) {
  Machine m;
  // card0 and card1 share one slot (one card, two entries); card2 is a twin
  // of the same model and size.
  m.card("card0", "0000:03:00.0", "0x1002", "0x744c");
  // card1 is built by hand because it must link to the device directory that card0 already uses.
  // The class directory has to exist before the link can be created inside it.
  fs::create_directories(m.sys() / "class" / "drm" / "card1");
  fs::create_symlink(m.sys() / "devices" / "pci0000:00" / "0000:03:00.0",
                     m.sys() / "class" / "drm" / "card1" / "device");
  m.card("card2", "0000:04:00.0", "0x1002", "0x744c");
  m.card("card0-DP-1", "0000:09:00.0", "0x1002", "0x744c");  // a connector, not a card
  m.card("renderD128", "0000:0a:00.0", "0x1002", "0x744c");
  // Both slots are registered because the twin is still looked up by lspci before it is folded
  // away. The run count at the end includes that lookup.
  for (auto slot : {"0000:03:00.0", "0000:04:00.0"})
    m.lspci_device(slot, "Advanced Micro Devices, Inc. [AMD/ATI]", "Navi 31 [Radeon RX 7900 XTX]");

  Hardware hw = detect_hardware(m.env());
  ASSERT_EQ(hw.gpus.size(), 1u);
  EXPECT_EQ(hw.gpus[0], (GpuInfo{"AMD Radeon RX 7900 XTX", "amd", 24 * kGiB, std::nullopt, "",
                                 false, std::nullopt, 960}));
  EXPECT_EQ(hw.primary_gpu, std::optional<std::size_t>(0));
  EXPECT_EQ(hw.backend, "vulkan");
  // No NVIDIA row, so no second nvidia-smi run; lspci once per slot.
  EXPECT_EQ(m.runs().size(), 3u);
}

// An integrated GPU is judged by half of main memory, not by its own small carve-out. With 32 GiB
// of RAM it gets 16 GiB and becomes primary; with 6 GiB the half is 3 GiB, which is not enough, so
// nothing is chosen and the backend is "cpu".
TEST(DetectGpus, UsableIntegratedGpuNeedsEnoughMainMemory) {
  struct Case {
    std::uint64_t ram;
    std::optional<std::size_t> primary;
    // When the GPU is chosen, its size and bandwidth are overwritten with the main memory's
    // figures. When it is not, it keeps the 512 MiB from sysfs and the 90 GB/s that belongs to its
    // name.
    std::uint64_t vram;
    double gbs;
    const char* backend;
  } cases[] = {
      {32 * kGiB, 0, 16 * kGiB, 45.0, "vulkan"},
      {6 * kGiB, std::nullopt, 512 * kMiB, 90.0, "cpu"},  // half of RAM is only 3 GiB
  };
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.ram);
    Machine m;
    m.memory(c.ram, c.ram / 2);
    m.card("card0", "0000:c1:00.0", "0x1002", "0x15bf", 512 * kMiB);
    m.lspci_device("0000:c1:00.0", "Advanced Micro Devices, Inc. [AMD/ATI]", "Phoenix1 [Radeon 780M]");
    Hardware hw = detect_hardware(m.env());
    ASSERT_EQ(hw.gpus.size(), 1u);
    EXPECT_EQ(hw.gpus[0].name, "AMD Radeon 780M");
    EXPECT_TRUE(hw.gpus[0].integrated);
    EXPECT_EQ(hw.primary_gpu, c.primary) << c.ram;
    EXPECT_EQ(hw.gpus[0].vram_bytes, c.vram) << c.ram;
    EXPECT_EQ(hw.gpus[0].bandwidth_gbs, c.gbs) << c.ram;
    EXPECT_EQ(hw.backend, c.backend) << c.ram;
  }();
}

// With both programs gone, a name is made from the vendor in capitals and the PCI device id, so
// 0x1002 with 0x744c gives the AMD name ending in 0x744c. Such a name holds no model, so no size
// can be looked up from it.
TEST(DetectGpus, WithoutLspciAndNvidiaSmiCardsAreNamedByTheirIds) {
  Machine m;
  m.remove_program("lspci");
  m.remove_program("nvidia-smi");
  m.card("card0", "0000:01:00.0", "0x10de", "0x2684");  // no memory file
  m.card("card1", "0000:02:00.0", "0x1002", "0x744c", 8 * kGiB);
  m.card("card2", "0000:03:00.0", "0x1af4", "0x1050", 256 * kMiB);
  Hardware hw = detect_hardware(m.env());
  ASSERT_EQ(hw.gpus.size(), 3u);
  EXPECT_EQ(hw.gpus[0].name, "NVIDIA 显卡（0x2684）");
  // An unknown size is stored as 0, while an unknown used figure stays empty. The two must not be
  // mixed up, since a used figure of 0 is a valid reading.
  EXPECT_EQ(hw.gpus[0].vram_bytes, 0u);
  EXPECT_EQ(hw.gpus[0].vram_used_bytes, std::nullopt);
  EXPECT_EQ(hw.gpus[1].name, "AMD 显卡（0x744c）");
  EXPECT_EQ(hw.gpus[2].name, "OTHER 显卡（0x1050）");
  // Vendor "other" with 256 MiB counts as integrated because of its small size; the rules tests
  // show the same vendor as discrete at 2 GiB.
  EXPECT_TRUE(hw.gpus[2].integrated);
  // The NVIDIA card has no known memory and is not eligible; the AMD card is.
  EXPECT_EQ(hw.primary_gpu, std::optional<std::size_t>(1));
}

// The sysfs entry is the fallback: a failed run is ignored even when it printed a usable row, and
// an empty answer changes nothing. A header without a version costs only cuda_version, not the
// row. The last case has a tab before the number and " |" after it, and neither ends up in
// "12.8.1".
TEST(DetectGpus, FailingOrSilentNvidiaSmiLeavesTheCardEntries) {
  struct Case {
    const char* rows;
    int exit;
    const char* header;
    std::size_t gpus;
    std::optional<std::string> cuda;
  } cases[] = {
      {"NVIDIA GeForce RTX 4090, 24576, 512, 550\n", 9, "", 1, std::nullopt},  // failed run
      {"", 0, kHeader, 1, std::nullopt},                                      // no rows
      {"NVIDIA GeForce RTX 4090, 24576, 512, 550\n", 0, "no version here", 1, std::nullopt},
      {"NVIDIA GeForce RTX 4090, 24576, 512, 550\n", 0, "CUDA Version:\t12.8.1 |", 1, "12.8.1"},
  };
  for (const auto& c : cases) [&] {
    SCOPED_TRACE(c.rows);
    Machine m;
    m.card("card0", "0000:01:00.0", "0x10de", "0x2684", 24 * kGiB);
    m.lspci_device("0000:01:00.0", "NVIDIA Corporation", "AD102 [GeForce RTX 4090]");
    m.nvidia_rows(c.rows);
    m.nvidia_header(c.header);
    if (c.exit) m.nvidia_exit(c.exit);
    auto gpus = detect_gpus(m.env());
    ASSERT_EQ(gpus.size(), c.gpus) << c.rows << c.exit;
    // The name is the same on both paths: lspci's bracketed "GeForce RTX 4090" with the vendor put
    // in front equals what the CSV row says. The used figure checked last is what tells the paths
    // apart.
    EXPECT_EQ(gpus[0].name, "NVIDIA GeForce RTX 4090");
    EXPECT_EQ(gpus[0].cuda_version, c.cuda) << c.header;
    // Only nvidia-smi's rows carry a used figure and a driver.
    EXPECT_EQ(gpus[0].vram_used_bytes.has_value(), c.exit == 0 && *c.rows) << c.rows;
  }();
}

// Identical sysfs cards are folded into one, but nvidia-smi rows must not be, since each row is a
// separate card. The differing used figures prove that both rows survived in their order.
TEST(DetectGpus, TwoIdenticalNvidiaRowsStayTwo) {
  Machine m;
  m.nvidia_rows("NVIDIA GeForce RTX 3090, 24576, 10, 550\nNVIDIA GeForce RTX 3090, 24576, 20, 550\n");
  auto gpus = detect_gpus(m.env());  // no DRM cards at all: the rows alone
  ASSERT_EQ(gpus.size(), 2u);
  EXPECT_EQ(gpus[0].vram_used_bytes, 10 * kMiB);
  EXPECT_EQ(gpus[1].vram_used_bytes, 20 * kMiB);
}

TEST(DetectGpus, HangingNvidiaSmiIsCutOffByTheTimeLimit) {
  Machine m;
  m.nvidia_hangs();
  m.card("card0", "0000:02:00.0", "0x1002", "0x747e", 16 * kGiB);
  m.lspci_device("0000:02:00.0", "AMD", "Navi 32 [Radeon RX 7800 XT]");
  auto t0 = std::chrono::steady_clock::now();
  Hardware hw = detect_hardware(m.env(300ms));
  // The bound is far above the 300 ms limit so that a slow test host does not fail, yet far below
  // the time the hanging program would take.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);  // it would hang for minutes
  ASSERT_EQ(hw.gpus.size(), 1u);
  EXPECT_EQ(hw.gpus[0].name, "AMD Radeon RX 7800 XT");
  EXPECT_EQ(hw.primary_gpu, std::optional<std::size_t>(0));
}

// An empty result covers both a program that cannot be started and one that exits with a non-zero
// code, so callers cannot tell these apart.
TEST(RunCapture, ResultIsNothingUnlessTheProgramSucceeds) {
  Machine m;
  EXPECT_FALSE(run_capture("sx-no-such-program", {}, m.env()));
  m.nvidia_header("caf\xC3\xA9 \xFF\n");
  // Output is made valid UTF-8: the two bytes of "é" pass unchanged, while the lone byte FF is
  // replaced by U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(run_capture("nvidia-smi", {}, m.env()), "caf\xC3\xA9 \xEF\xBF\xBD\n");
  m.nvidia_exit(1);
  EXPECT_FALSE(run_capture("nvidia-smi", {}, m.env()));
}

TEST(ChoosePrimaryGpu, Rules) {
  // Takes the vendor before the name, whereas GpuInfo starts with the name. The bandwidth of 100
  // is arbitrary; it differs from 45.0 so that an overwritten value can be seen.
  auto gpu = [](const char* vendor, const char* name, std::uint64_t vram, bool integrated) {
    return GpuInfo{name, vendor, vram, std::nullopt, "", integrated, std::nullopt, 100};
  };
  // Any discrete GPU of at least 2 GiB is preferred to an integrated one, and the largest wins, so
  // 4 GiB beats a Radeon 8060S. Integrated GPUs are ranked by apu_class instead: the 8060S (3)
  // beats Iris Xe (1), while the 780M and Arc Graphics (both 2) tie. On a tie the later entry
  // wins, in either group.
  struct Case {
    const char* what;
    std::vector<GpuInfo> gpus;
    std::optional<std::size_t> primary;
    const char* backend;
  } cases[] = {
      {"equal sizes: the later", {gpu("amd", "A", 8 * kGiB, false), gpu("amd", "B", 8 * kGiB, false)}, 1, "vulkan"},
      {"the larger", {gpu("amd", "A", 12 * kGiB, false), gpu("amd", "B", 8 * kGiB, false)}, 0, "vulkan"},
      {"exactly 2 GiB counts", {gpu("other", "A", 2 * kGiB, false)}, 0, "vulkan"},
      {"too small", {gpu("nvidia", "A", 1536 * kMiB, false)}, std::nullopt, "cpu"},
      {"discrete before integrated",
       {gpu("amd", "AMD Radeon 8060S", 512 * kMiB, true), gpu("nvidia", "B", 4 * kGiB, false)}, 1, "vulkan"},
      {"unusable integrated", {gpu("intel", "Intel UHD Graphics 770", 0, true)}, std::nullopt, "cpu"},
      {"best class wins",
       {gpu("amd", "AMD Radeon 8060S", 512 * kMiB, true), gpu("intel", "Intel Iris Xe Graphics", 0, true)}, 0, "vulkan"},
      {"equal class: the later",
       {gpu("amd", "AMD Radeon 780M", 0, true), gpu("intel", "Intel Arc Graphics", 0, true)}, 1, "vulkan"},
      {"apple", {gpu("apple", "Apple M4", 16 * kGiB, false)}, 0, "metal"},
      {"none", {}, std::nullopt, "cpu"},
  };
  for (auto& c : cases) {
    Hardware hw;
    // Integrated GPUs are offered half of this total, so 16 GiB of RAM gives 8 GiB, enough for one
    // to be chosen.
    hw.memory.total_bytes = 16 * kGiB;
    hw.gpus = c.gpus;
    choose_primary_gpu(hw);
    EXPECT_EQ(hw.primary_gpu, c.primary) << c.what;
    EXPECT_EQ(hw.backend, c.backend) << c.what;
    // choose_primary_gpu also rewrites the integrated GPU it picks: its size becomes half of RAM
    // and its bandwidth the memory's own, here the default 45.0.
    if (c.primary && hw.gpus[*c.primary].integrated) {
      EXPECT_EQ(hw.gpus[*c.primary].vram_bytes, 8 * kGiB) << c.what;
      EXPECT_EQ(hw.gpus[*c.primary].bandwidth_gbs, 45.0) << c.what;
    }
  }
}

}  // namespace
