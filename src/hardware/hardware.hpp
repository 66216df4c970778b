/*
 * Plain value records describing one machine, with Hardware gathering the others. Copies are
 * independent, so hardware_info can patch the GPU figures of a copy while its cached picture stays
 * as stored. Equality goes member by member, so a change in available memory alone makes two
 * pictures differ.
 */
#pragma once
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace sx {

struct GpuInfo {
  std::string name;
  std::string vendor;  // "nvidia", "amd", "intel", "apple" or "other"
  std::uint64_t vram_bytes = 0;
  // Empty means no reading, which is not the same as 0. apply_vram_baseline stores the smaller of
  // the baseline and vram_bytes here.
  std::optional<std::uint64_t> vram_used_bytes;
  std::string driver;
  bool integrated = false;
  std::optional<std::string> cuda_version;
  double bandwidth_gbs = 0;
  bool operator==(const GpuInfo&) const = default;
};

struct CpuInfo {
  std::string name;
  std::uint32_t physical_cores = 0;
  std::uint32_t logical_cores = 1;
  bool avx2 = false;
  bool avx512 = false;
  bool operator==(const CpuInfo&) const = default;
};

struct MemoryInfo {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  std::string kind = "未知";
  std::uint32_t speed_mts = 0;
  std::uint32_t sticks = 0;
  double bandwidth_gbs = 45.0;
  bool operator==(const MemoryInfo&) const = default;
};

struct DiskInfo {
  std::string mount;
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  bool is_ssd = true;
  bool operator==(const DiskInfo&) const = default;
};

struct Hardware {
  std::vector<GpuInfo> gpus;
  // An index into gpus; check it against gpus.size() before use.
  std::optional<std::size_t> primary_gpu;
  std::string backend = "cpu";  // "cpu", "vulkan", "metal" or "cuda"
  CpuInfo cpu;
  MemoryInfo memory;
  std::vector<DiskInfo> disks;
  bool operator==(const Hardware&) const = default;
};

// JSON forms, keys in declaration order.
nlohmann::ordered_json gpu_json(const GpuInfo& g);
nlohmann::ordered_json hardware_json(const Hardware& h);

}  // namespace sx
