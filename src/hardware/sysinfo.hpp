#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sx {

// Where hardware probing looks: the roots of /proc and /sys, the PATH for
// outside programs (nothing = this process's own) and how long any one
// outside program may run before it counts as not answering.
struct HwEnv {
  std::filesystem::path proc_root = "/proc";
  std::filesystem::path sys_root = "/sys";
  std::optional<std::string> path;
  std::chrono::milliseconds program_limit{10000};
};

enum class DiskKind { Rotational, SolidState, Unknown };

struct SysDisk {
  std::string mount;  // as mounted, bytes unchanged
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
  bool removable = false;
  DiskKind kind = DiskKind::Unknown;
  bool in_memory = false;  // a tmpfs: holds files, but no disk of the machine
};

struct SysMemory {
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;
};

// Splits text at line feeds, dropping a carriage return before each.
std::vector<std::string_view> split_lines(std::string_view text);

// The brand text of every logical processor listed in cpuinfo, in order
// (empty text where the kernel names none); empty when unreadable.
std::vector<std::string> read_processor_brands(const HwEnv& env);
// Physical cores counted from cpuinfo text (distinct core/package pairs, or
// processors where the kernel gives no core ids).
std::uint32_t count_physical_cores(std::string_view cpuinfo);

// Total and available main memory from meminfo; zeros when unreadable.
SysMemory read_memory(const HwEnv& env);
// Mounted file systems that hold data (pseudo file systems left out; a tmpfs
// is listed, marked in_memory), with their sizes, removable flag and kind.
std::vector<SysDisk> read_disks(const HwEnv& env);
// The file system of `folder` (absolute, links resolved) among `disks`: the
// one with the longest mount point that holds it; nothing when none does.
std::optional<SysDisk> disk_of(const std::vector<SysDisk>& disks, const std::filesystem::path& folder);

}  // namespace sx
