/*
 * Pins the pure rules that turn a GPU's vendor, name and size into facts: bandwidth, known memory
 * size, integrated or not, usable or not, rank among integrated GPUs, and whether two names mean
 * the same card. The functions take plain values and are checked with tables of cases, so no fake
 * machine is needed. Many rules search for a piece of text in the name, which makes the order of
 * their checks matter; several cases are near-identical names that a wrong order would mix up.
 */
#include "hardware/gpu_rules.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace {

using namespace sx;
constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;

// A model found in the name decides first, whatever the vendor, and a longer model must be tried
// before a shorter one it contains: "4070 ti super" also contains "4070 ti", and the wrong order
// would give 504 instead of 672. Apple chips are told apart by generation and tier, but only for
// the exact vendor "apple"; spelled "Apple", the M4 Pro gets the same 100 as an unknown device.
TEST(GpuRules, Bandwidth) {
  struct Case {
    const char* vendor;
    const char* name;
    double gbs;
  } cases[] = {
      {"nvidia", "NVIDIA GeForce RTX 4070 Ti SUPER", 672},  // before "4070 ti"
      {"nvidia", "NVIDIA GeForce RTX 4070 Ti", 504},
      {"nvidia", "NVIDIA GeForce RTX 3090 Ti", 936},  // "3090", no "3090 ti" row
      {"nvidia", "NVIDIA GeForce RTX 5060 Ti", 448},
      {"nvidia", "NVIDIA RTX 6000 Ada Generation", 960},
      {"nvidia", "NVIDIA RTX PRO 6000 Blackwell", 1792},
      {"nvidia", "NVIDIA Tesla T4", 400},
      {"amd", "AMD Radeon RX 7900 XTX", 960},
      {"amd", "AMD Radeon RX 7900 XT", 800},
      {"amd", "AMD Radeon Graphics", 400},
      {"amd", "AMD Radeon 8060S", 256},
      {"intel", "Intel Iris Xe Graphics", 300},
      {"intel", "Intel Arc B580 Graphics", 456},
      {"other", "Virtio GPU", 100},
      {"other", "RTX 4090 behind an unknown bridge", 1008},  // the table does not look at vendors
      {"apple", "Apple M2 Max", 400},
      {"apple", "Apple M4 Pro", 273},
      {"apple", "Apple M3 Ultra", 800},
      {"apple", "Apple M5", 153},
      {"apple", "Apple GPU", 68},  // no generation: M1 base
      {"Apple", "Apple M4 Pro", 100},  // vendors are compared exactly
  };
  for (const auto& c : cases)
    EXPECT_EQ(gpu_bandwidth_gbs(c.vendor, c.name), c.gbs) << c.vendor << " / " << c.name;
}

// Sizes are in GB. "7900 XT" is contained in "7900 XTX", so the longer name must be tried first or
// the 24 GB card would be given 20. An empty result means the name settles nothing, as for an
// integrated GPU or an NVIDIA card.
TEST(GpuRules, KnownVram) {
  struct Case {
    const char* name;
    std::optional<double> gb;
  } cases[] = {
      {"AMD Radeon RX 7900 XTX", 24},     {"AMD Radeon RX 7900 XT", 20},
      {"AMD Radeon RX 9070 GRE", 12},     {"AMD Radeon RX 9070 XT", 16},
      {"AMD Radeon AI PRO R9700", 32},    {"Intel Arc A380 Graphics", 6},
      {"AMD Radeon PRO W7900", 48},       {"AMD Radeon 780M", std::nullopt},
      {"NVIDIA GeForce RTX 4090", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(known_vram_gb(c.name), c.gb) << c.name;
}

// The size matters only where the name does not decide. A plain "AMD Radeon Graphics" is
// integrated at one byte below 4 GiB and discrete at 8 GiB, whereas an RX 7600 is discrete even
// with 0 bytes reported. For vendor "other" the cases put 1 GiB on the integrated side and 2 GiB
// on the discrete side.
TEST(GpuRules, IntegratedAndUsable) {
  struct Case {
    const char* vendor;
    const char* name;
    std::uint64_t vram;
    bool integrated;
    // This answer is worked out without the size and can be true for a discrete card too, so it
    // means something only together with integrated.
    bool usable;
  } cases[] = {
      {"amd", "AMD Radeon 780M", 512 * kMiB, true, true},
      {"amd", "AMD Radeon RX 7600", 0, false, true},               // " rx "
      {"amd", "AMD Radeon Graphics", 8 * kGiB, false, true},       // not below 4 GiB
      {"amd", "AMD Radeon Graphics", 4 * kGiB - 1, true, true},
      {"amd", "AMD Radeon RX 7900 XTX", 0, false, true},
      {"amd", "AMD Radeon PRO W7600", 0, false, true},
      {"amd", "AMD Radeon 7900 XTX", 0, false, true},              // a known card model
      {"amd", "AMD Device 1681", 0, true, false},
      {"intel", "Intel Arc A770 Graphics", 0, false, true},
      {"intel", "Intel Arc Graphics", 0, true, true},
      {"intel", "Intel Arc Pro B60 Graphics", 0, false, true},
      {"intel", "Intel UHD Graphics 770", 0, true, false},
      {"intel", "Intel HD Graphics 630", 0, true, false},
      {"intel", "Intel Iris Xe Graphics", 0, true, true},
      {"intel", "Intel(R) Graphics GPU GPU", 0, true, true},
      {"intel", "Intel(R) Graphics 4", 0, true, false},
      {"nvidia", "NVIDIA GeForce MX150", 0, false, false},
      {"other", "Virtio GPU", 1 * kGiB, true, false},
      {"other", "Virtio GPU", 2 * kGiB, false, false},
      {"apple", "Apple M2", 0, true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_integrated_gpu(c.vendor, c.name, c.vram), c.integrated) << c.vendor << " / " << c.name;
    EXPECT_EQ(is_usable_igpu(c.vendor, c.name), c.usable) << c.vendor << " / " << c.name;
  }
}

// A higher class is the better integrated GPU, and choose_primary_gpu ranks by it. Only the order
// of the numbers matters, not the distance between them.
TEST(GpuRules, ApuClass) {
  struct Case {
    const char* name;
    int cls;
  } cases[] = {
      {"AMD Radeon 8060S", 3},     {"Intel Arc 140V GPU", 3}, {"AMD Radeon 890M", 3},
      {"AMD Radeon 780M", 2},      {"Intel Arc Graphics", 2}, {"AMD Radeon 8050S", 2},
      {"Intel Iris Xe Graphics", 1}, {"AMD Radeon 680M", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(apu_class(c.name), c.cls) << c.name;
}

TEST(GpuRules, NameKeysAndMatches) {
  EXPECT_EQ(gpu_name_key("NVIDIA GeForce RTX 4090"), "rtx 4090");
  // The key is in lower case, without the words "nvidia" and "geforce", with runs of blanks and
  // tabs made into one space and the ends trimmed.
  EXPECT_EQ(gpu_name_key("  NVIDIA\tGeForce   RTX  3060 Ti "), "rtx 3060 ti");
  EXPECT_EQ(gpu_name_key("GeForce"), "");
  // One pass per word: what the removal joins is not removed again.
  EXPECT_EQ(gpu_name_key("nvnvidiaidia"), "nvidia");

  // Two names match when either key contains the other, so "rtx 4090" matches "rtx 4090 d". This
  // is loose on purpose in one visible way: a 7900 XT also matches a 7900 XTX.
  struct Case {
    const char* a;
    const char* b;
    bool match;
  } cases[] = {
      {"NVIDIA GeForce RTX 4090", "RTX 4090", true},
      {"NVIDIA GeForce RTX 4090", "RTX 4090 D", true},
      {"AMD Radeon RX 7900 XT", "AMD Radeon RX 7900 XTX", true},
      {"NVIDIA GeForce RTX 4090", "rtx 4080", false},
      {"AMD Radeon RX 7600", "GeForce", true},  // empty key matches everything
      {"Intel Arc A770 Graphics", "intel arc a770", true},
  };
  for (const auto& c : cases) EXPECT_EQ(gpu_name_matches(c.a, c.b), c.match) << c.a << " / " << c.b;
}

}  // namespace
