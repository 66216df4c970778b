#pragma once
#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <stdexcept>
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

// The speed records by model path, in the order they were last written (the
// order of settings.json too), so the oldest can be told apart when the list
// is full. A few dozen entries: lookups walk the list.
class TpsRecords {
 public:
  using value_type = std::pair<std::string, TpsRecord>;
  using Items = std::vector<value_type>;
  using iterator = Items::iterator;
  using const_iterator = Items::const_iterator;

  TpsRecords() = default;
  TpsRecords(std::initializer_list<value_type> l) {
    for (auto& e : l) insert_or_assign(e.first, e.second);
  }
  TpsRecords(const std::map<std::string, TpsRecord>& m) : items_(m.begin(), m.end()) {}
  operator std::map<std::string, TpsRecord>() const { return {items_.begin(), items_.end()}; }

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() { items_.clear(); }

  iterator find(std::string_view k) {
    return std::find_if(items_.begin(), items_.end(), [&](auto& e) { return e.first == k; });
  }
  const_iterator find(std::string_view k) const {
    return std::find_if(items_.begin(), items_.end(), [&](auto& e) { return e.first == k; });
  }
  bool contains(std::string_view k) const { return find(k) != end(); }
  const TpsRecord& at(std::string_view k) const {
    auto it = find(k);
    if (it == end()) throw std::out_of_range("tps record");
    return it->second;
  }
  TpsRecord& operator[](std::string_view k) {
    auto it = find(k);
    if (it != end()) return it->second;
    return items_.emplace_back(std::string(k), TpsRecord{}).second;
  }
  // An existing key keeps its place.
  void insert_or_assign(std::string_view k, TpsRecord v) { (*this)[k] = v; }
  // The key moves to the end: it is now the newest.
  void write(std::string_view k, TpsRecord v) {
    erase(k);
    items_.emplace_back(std::string(k), v);
  }
  iterator erase(const_iterator it) { return items_.erase(it); }
  bool erase(std::string_view k) {
    auto it = find(k);
    if (it == end()) return false;
    items_.erase(it);
    return true;
  }

  bool operator==(const TpsRecords&) const = default;
  friend bool operator==(const TpsRecords& a, const std::map<std::string, TpsRecord>& b) {
    return std::map<std::string, TpsRecord>(a) == b;
  }

 private:
  Items items_;
};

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
  TpsRecords tps_records;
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
