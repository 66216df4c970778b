#pragma once
// Linking a ComfyUI folder: pick, forget, and what is recognised in it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <stop_token>
#include <string>

namespace sx {

struct App;

struct ComfySummary {
  std::string dir;
  bool ok = false;
  std::uint64_t mains = 0, parts = 0, loras = 0;
};

bool looks_like_comfy_models(const std::filesystem::path& folder);
// Forgets the index and counts afresh. Blocking.
ComfySummary scan_comfy_summary(const std::string& comfy_dir);
nlohmann::ordered_json comfy_summary_json(const ComfySummary& s);

std::expected<ComfySummary, std::string> pick_comfy_dir(App& app, std::stop_token stop);
std::expected<void, std::string> clear_comfy_dir(App& app);
ComfySummary comfy_summary(App& app, std::stop_token stop);

}  // namespace sx
