#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sx {

// A GPU the user declared by hand.
struct GpuOverride {
  std::string vendor;
  std::string name;
  double vram_gb = 0;
  bool operator==(const GpuOverride&) const = default;
};

// One download node.
struct AccelNode {
  std::string name;
  std::string url;
  bool operator==(const AccelNode&) const = default;
};

// [measured, estimated] tokens per second of one model.
using TpsRecord = std::pair<double, double>;

// The user's settings; field order is the order of settings.json.
struct Settings {
  std::string models_dir;
  std::vector<std::string> accel_lines;
  bool autostart = false;
  bool engine_cpu = false;
  std::string comfy_dir;
  std::string custom_mirror;
  std::string github_mirror;
  std::string hf_token;
  std::uint16_t port = 8686;
  bool lan_access = false;
  std::string perf_fa = "on";
  std::string perf_kv = "q8_0";
  std::string perf_spec = "auto";
  bool auto_restart = true;
  std::vector<std::string> gpu_devices;
  std::vector<std::string> imported;
  std::map<std::string, std::uint8_t> safe_levels;
  std::vector<std::string> no_fit;
  std::vector<std::string> no_spec;
  std::optional<GpuOverride> gpu_override;
  std::vector<AccelNode> accel_nodes;
  std::string preferred_line;
  std::string preferred_ip;
  std::map<std::string, std::string> custom_args;
  std::string images_dir;
  std::string hf_mirror;
  std::map<std::string, TpsRecord> tps_records;
  bool operator==(const Settings&) const = default;
};

Settings settings_default();
// Pretty: the text of settings.json; compact: the answer of get_settings.
std::string serialize_settings(const Settings& s, bool pretty);
// The record as a JSON value, keys in file order (the answer of get_settings).
nlohmann::ordered_json settings_to_json(const Settings& s);
std::expected<Settings, std::string> deserialize_settings(std::string_view text);
std::expected<Settings, std::string> deserialize_settings(const nlohmann::json& value);
// Text in any of its usual forms (a std::string would otherwise convert to
// either overload).
inline std::expected<Settings, std::string> deserialize_settings(const std::string& text) {
  return deserialize_settings(std::string_view(text));
}
inline std::expected<Settings, std::string> deserialize_settings(const char* text) {
  return deserialize_settings(std::string_view(text));
}
std::expected<std::vector<AccelNode>, std::string> deserialize_accel_node(const nlohmann::json& value);

}  // namespace sx
