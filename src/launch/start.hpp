#pragma once
// Starting a local chat model: preparation, the spawn loop with its fallback
// ladder, and what the engine actually did once it is ready.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "fit/fit.hpp"
#include "gguf/gguf.hpp"
#include "server/ready_wait.hpp"
#include "server/server_proc.hpp"
#include "server/start_failure.hpp"

namespace sx {

struct App;
struct Settings;
struct LocalModel;
struct EngineInfo;

struct StartRequest {
  std::string path;
  std::optional<std::uint32_t> ctx;
  std::optional<std::int64_t> safe;
};

struct StartResult {
  std::uint16_t port = 0;
  std::string command;
  bool vision = false;
  std::string vision_off;
  std::optional<std::string> model_repo;
  std::optional<std::uint32_t> gpu_layers;
  std::optional<std::uint32_t> total_layers;
  std::optional<std::uint32_t> ctx;
  bool vram_full = false;
  bool auto_fit = false;
  std::uint8_t safe_level = 0;
  std::string speculative;
};
nlohmann::ordered_json start_result_json(const StartResult& r);

// Time constants of a start; tests shrink them.
struct StartOptions {
  ReadyWaitOptions wait;
  std::chrono::milliseconds after_stop{800};
  CrashWatchOptions crash;
};
StartOptions& start_options();

inline constexpr const char* kNoEngine = "还没有安装推理引擎，请先在「运行」页点「安装引擎」";
inline constexpr const char* kStartCancelled = "已取消";

std::expected<StartResult, std::string> run_start_model(App& app, const StartRequest& req,
                                                        std::stop_token stop = {});

// What a start decides before its first spawn, from the settings, the
// machine, the model and its plan; the launch preview asks the same, so it
// shows what the start will run. `fit_probe` tells whether the engine at a
// path can fit the model to free memory itself.
StartAttempt first_attempt(const Settings& s, const Hardware& hw, const LocalModel& model, const Plan& plan,
                           const std::string& path, std::uint8_t level, const EngineInfo& engine,
                           const std::function<bool(const std::string&)>& fit_probe);
// The plan's arguments for one spawn of the attempt (before the engine's own
// help filters them).
std::vector<std::string> attempt_plan_args(const StartAttempt& a, const LocalModel& model, bool ctx_given,
                                           const std::vector<std::string>& devices);

FitInput model_geometry(const std::filesystem::path& path, const GgufInfo& info);
// The first port from `base` upward (30 at most) that can be bound on
// `address` (the one the engine will bind), else `base`. `ours`, the port of
// the engine a start stops first, counts as free.
std::uint16_t choose_port(std::uint16_t base, const std::string& address = "127.0.0.1",
                          std::optional<std::uint16_t> ours = std::nullopt);

struct LoadFacts {
  std::optional<std::uint32_t> gpu_layers;
  std::optional<std::uint32_t> total_layers;
  std::optional<std::uint32_t> ctx;
};
LoadFacts read_load_facts(ServerLog& log);

// The chosen device ids the engine's own device list still names (all of
// them while that list is unknown); `dropped` gets the others.
std::vector<std::string> known_gpu_devices(const std::vector<std::string>& ids,
                                           std::vector<std::string>* dropped);

}  // namespace sx
