#pragma once
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hardware/hardware.hpp"

namespace sx {

// The shape of a model, as far as placement and speed depend on it.
struct FitInput {
  std::uint64_t bytes = 0;       // size of the model files
  double params_b = 0;           // total parameters (only the ratio to active_b counts)
  double active_b = 0;           // parameters active per token
  std::uint32_t layers = 0;      // blocks
  std::uint32_t kv_layers = 0;   // blocks with a KV cache; 0 when all have one
  std::uint32_t kv_heads = 0;
  std::uint32_t head_dim = 0;
  std::uint32_t experts = 0;     // 0 for a dense model
  std::uint32_t experts_used = 0;
};

// How a model at one context length splits over GPU memory, main memory and
// disk on this machine, how fast it should run, and the server arguments for it.
struct Plan {
  std::string tier;        // "fast", "ok", "slow" or "no"
  std::string tier_label;
  std::uint32_t ctx = 0;
  double gpu_bytes = 0;
  double ram_bytes = 0;
  double disk_bytes = 0;
  double kv_bytes = 0;
  double vram_budget = 0;
  std::uint32_t ngl = 0;   // 999 means every layer
  std::uint32_t n_cpu_moe = 0;
  bool is_moe = false;
  double est_tps = 0;
  std::string summary;
  std::string gpu_note;
  std::string ram_note;
  std::string disk_note;
  std::vector<std::string> args;
};

// A pure calculation: no files, no shared state.
Plan estimate_fit(const Hardware& hw, const FitInput& in, std::uint32_t ctx);

// The factor that corrects estimated speeds by the speeds measured here: the
// model's own record when it has a usable one, else the median over all
// records; nothing when no record is usable. Callers multiply est_tps by it
// and cap the product at 400.
std::optional<double> speed_calibration(std::optional<std::string_view> model_path);

// The JSON object of a Plan, keys in field order; a non-finite number is null.
nlohmann::ordered_json plan_json(const Plan& p);

}  // namespace sx
