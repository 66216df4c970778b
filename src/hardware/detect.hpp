#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "hardware/hardware.hpp"
#include "hardware/sysinfo.hpp"

namespace sx {

// One line of nvidia-smi's memory query.
struct NvidiaRow {
  std::string name;
  std::uint64_t total_bytes = 0;
  std::uint64_t used_bytes = 0;  // 0 when the driver could not say
  std::string driver;
  bool operator==(const NvidiaRow&) const = default;
};

// Runs a program (looked up in env.path) without a shell and returns its
// standard output as UTF-8 text; nothing when it cannot start, fails, or
// runs past env.program_limit.
std::optional<std::string> run_capture(const std::string& program,
                                       const std::vector<std::string>& args, const HwEnv& env,
                                       std::stop_token stop = {});

// A non-negative count as an integer: negative and NaN give 0, too large the largest.
std::uint64_t saturating_u64(double v);

// The file's text trimmed; "" when it cannot be read.
std::string read_trimmed(const std::filesystem::path& dir, const std::string& file);

std::optional<NvidiaRow> parse_nvidia_smi_csv(std::string_view line);
// Every GPU nvidia-smi lists, in its order; empty without a working nvidia-smi.
std::vector<NvidiaRow> query_nvidia_smi(const HwEnv& env, std::stop_token stop = {});

std::vector<GpuInfo> detect_gpus(const HwEnv& env, std::stop_token stop = {});

// Sets primary_gpu (possibly widening an integrated GPU's share of main
// memory) and the backend that follows from it.
void choose_primary_gpu(Hardware& hw);

// The whole picture of the machine; never fails, a source that cannot be
// read contributes nothing.
Hardware detect_hardware(const HwEnv& env = {}, std::stop_token stop = {});

}  // namespace sx
