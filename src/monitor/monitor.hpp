#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "hardware/sysinfo.hpp"

namespace sx {

struct App;
struct Hardware;
struct LiveReading;
class CommandTable;

// Memory figures for the Run page.
struct LiveStats {
  std::optional<std::uint64_t> vram_used;
  std::uint64_t vram_total = 0;
  std::uint64_t ram_used = 0;
  std::uint64_t ram_total = 0;
};

struct GpuStat {
  std::string name;
  std::optional<float> util;
  std::uint64_t vram_used = 0;
  std::uint64_t vram_total = 0;
  std::optional<float> temp;
  std::optional<float> power;
  std::optional<float> power_limit;
};

struct ProcStat {
  std::string name;
  float cpu = 0;
  std::uint64_t mem = 0;
};

struct MonitorSample {
  float cpu = 0;
  std::string cpu_name;
  unsigned cores = 1;
  std::uint64_t mem_used = 0;
  std::uint64_t mem_total = 0;
  std::vector<GpuStat> gpus;
  std::vector<ProcStat> procs;
};

// A process the monitor reports: display name and id.
struct WantedProc {
  std::string name;
  int pid = 0;
};

LiveStats live_stats_from(const Hardware& hw, const LiveReading& r);
std::optional<GpuStat> parse_gpu_stat_line(std::string_view line);
// The monitor's nvidia-smi query, row by row; empty when it gives nothing usable.
std::vector<GpuStat> gpu_stats(const HwEnv& env);
// The GPUs of a cached record as the monitor shows them without nvidia-smi.
std::vector<GpuStat> fallback_gpus(const Hardware& hw);

// One monitor sample from the process-wide sampler (created by the first
// call, which measures over 200 ms; later calls measure since the last one).
MonitorSample sample_monitor(const std::vector<WantedProc>& wanted, const std::vector<GpuStat>& fallback,
                             const HwEnv& env);
// Forgets the kept sampler (tests).
void reset_monitor_sampler();

nlohmann::ordered_json live_stats_json(const LiveStats& s);
nlohmann::ordered_json monitor_json(const MonitorSample& s);

// Where the monitor reads the system and finds nvidia-smi (tests point it
// at fixtures).
HwEnv& monitor_env();

// live_stats, sys_monitor.
void register_monitor_commands(CommandTable& t);

}  // namespace sx
