/*
 * Turns the Settings record into JSON and back, for settings.json and for the page. Reading goes
 * from text or a parsed JSON value through jstrict into read_settings, which hands nested parts to
 * the small readers above it; a failure travels up as an error value instead of a partly filled
 * record. Writing builds one ordered JSON object in settings_to_json, which serialize_settings
 * then dumps in pretty or compact form. Both directions list the keys by hand, so they have to
 * stay in step.
 */
#include "app/settings.hpp"

#include <nlohmann/json.hpp>

#include "util/hosts.hpp"
#include "util/json_strict.hpp"

namespace sx {
namespace {

namespace js = jstrict;
using js::Read;
using js::Value;

// All three keys are required here, unlike those of the settings record, so an override lacking
// vram_gb is an error that makes read_settings fail as well.
Read<GpuOverride> read_gpu_override(const Value& v) {
  GpuOverride g;
  js::Fields f(v, "struct GpuOverride");
  f.required("vendor", g.vendor, js::read_string);
  f.required("name", g.name, js::read_string);
  f.required("vram_gb", g.vram_gb, js::read_f64);
  if (!f.ok()) return std::unexpected(f.error());
  return g;
}

Read<AccelNode> read_accel_node(const Value& v) {
  AccelNode n;
  js::Fields f(v, "struct AccelNode");
  f.required("name", n.name, js::read_string);
  f.required("url", n.url, js::read_string);
  if (!f.ok()) return std::unexpected(f.error());
  return n;
}

Read<std::vector<AccelNode>> read_accel_nodes(const Value& v) { return js::read_array(v, read_accel_node); }

Read<TpsRecord> read_tps_record(const Value& v) {
  if (!v.is_array()) return std::unexpected(js::invalid_type(v, "a tuple of size 2"));
  auto& a = v.items();
  // The length is checked before a[0] and a[1] are touched. A value of [12.5, 11] becomes {12.5,
  // 11.0}, while [12.5] fails with "invalid length 1, expected a tuple of size 2".
  if (a.size() != 2)
    return std::unexpected(js::ReadError{"", "invalid length " + std::to_string(a.size()) +
                                                 ", expected a tuple of size 2"});
  auto m = js::read_f64(a[0]);
  if (!m) return std::unexpected(std::move(m.error()).within("[0]"));
  auto e = js::read_f64(a[1]);
  if (!e) return std::unexpected(std::move(e.error()).within("[1]"));
  return TpsRecord{*m, *e};
}

// In file order, which is the order the records were written; a repeated key
// takes the later value at the earlier place.
Read<TpsRecords> read_tps_records(const Value& v) {
  if (!v.is_object()) return std::unexpected(js::invalid_type(v, "a map"));
  TpsRecords out;
  for (auto& m : v.members()) {
    auto e = read_tps_record(m.value);
    if (!e) return std::unexpected(std::move(e.error()).within(js::key_segment(m.key)));
    // With members a=[1,2], b=[3,4], a=[5,6] in that order, the result is a=[5,6] followed by
    // b=[3,4].
    out.insert_or_assign(m.key, *e);
  }
  return out;
}

Read<Settings> read_settings(const Value& v) {
  // Absent keys keep the defaults; the pair of built-in nodes is filled in
  // only when accel_lines is absent.
  Settings s;
  js::Fields f(v, "struct Settings");
  f.optional("models_dir", s.models_dir, js::read_string);
  // A key that is present with an empty array leaves the list empty at this point; on start-up,
  // repair_settings is what fills such a list.
  if (!f.find("accel_lines")) s.accel_lines = builtin_node_pair();
  f.optional("accel_lines", s.accel_lines, js::read_strings);
  f.optional("autostart", s.autostart, js::read_bool);
  f.optional("engine_cpu", s.engine_cpu, js::read_bool);
  f.optional("comfy_dir", s.comfy_dir, js::read_string);
  f.optional("custom_mirror", s.custom_mirror, js::read_string);
  f.optional("github_mirror", s.github_mirror, js::read_string);
  f.optional("hf_token", s.hf_token, js::read_string);
  f.optional("port", s.port, js::read_int<std::uint16_t>);
  f.optional("lan_access", s.lan_access, js::read_bool);
  f.optional("perf_fa", s.perf_fa, js::read_string);
  f.optional("perf_kv", s.perf_kv, js::read_string);
  f.optional("perf_spec", s.perf_spec, js::read_string);
  f.optional("auto_restart", s.auto_restart, js::read_bool);
  f.optional("gpu_devices", s.gpu_devices, js::read_strings);
  f.optional("imported", s.imported, js::read_strings);
  f.optional("safe_levels", s.safe_levels,
             [](const Value& x) { return js::read_map(x, js::read_int<std::uint8_t>); });
  f.optional("no_fit", s.no_fit, js::read_strings);
  f.optional("no_spec", s.no_spec, js::read_strings);
  // Null has to be accepted because settings_to_json writes null when no override is set; it reads
  // back as an empty optional.
  f.optional("gpu_override", s.gpu_override,
             [](const Value& x) { return js::read_nullable(x, read_gpu_override); });
  f.optional("accel_nodes", s.accel_nodes, read_accel_nodes);
  f.optional("preferred_line", s.preferred_line, js::read_string);
  f.optional("preferred_ip", s.preferred_ip, js::read_string);
  f.optional("custom_args", s.custom_args,
             [](const Value& x) { return js::read_map(x, js::read_string); });
  f.optional("images_dir", s.images_dir, js::read_string);
  f.optional("hf_mirror", s.hf_mirror, js::read_string);
  f.optional("tps_records", s.tps_records, read_tps_records);
  // One bad field rejects the whole record, so the caller never gets a mix of read values and
  // defaults. read_settings_file answers such a failure with settings_default().
  if (!f.ok()) return std::unexpected(f.error());
  return s;
}

}  // namespace

// A bare Settings{} has an empty accel_lines, so code that wants usable defaults starts here.
Settings settings_default() {
  Settings s;
  s.accel_lines = builtin_node_pair();
  return s;
}

// The ordered JSON type keeps insertion order, so the order of the assignments below is the key
// order in the file. A new field needs a line both here and in read_settings; with either one
// lacking, its value is lost between a save and the next load.
nlohmann::ordered_json settings_to_json(const Settings& s) {
  using OJ = nlohmann::ordered_json;
  OJ safe = OJ::object();
  for (auto& [k, v] : s.safe_levels) safe[k] = v;
  OJ args = OJ::object();
  for (auto& [k, v] : s.custom_args) args[k] = v;
  OJ tps = OJ::object();
  // Goes through the records in their stored order, oldest write first, which is how that order
  // survives a restart. Each pair becomes the two-element array that read_tps_record expects.
  for (auto& [k, v] : s.tps_records) tps[k] = OJ::array({v.first, v.second});
  OJ nodes = OJ::array();
  for (auto& n : s.accel_nodes) nodes.push_back(OJ{{"name", n.name}, {"url", n.url}});
  // Stays null without an override, so the key is still written.
  OJ gpu = nullptr;
  if (s.gpu_override)
    gpu = OJ{{"vendor", s.gpu_override->vendor},
             {"name", s.gpu_override->name},
             {"vram_gb", s.gpu_override->vram_gb}};
  auto list = [](const std::vector<std::string>& v) {
    // Starting from an explicit array makes an empty vector come out as [] and not as null.
    OJ a = OJ::array();
    for (auto& e : v) a.push_back(e);
    return a;
  };

  OJ j = OJ::object();
  j["models_dir"] = s.models_dir;
  j["accel_lines"] = list(s.accel_lines);
  j["autostart"] = s.autostart;
  j["engine_cpu"] = s.engine_cpu;
  j["comfy_dir"] = s.comfy_dir;
  j["custom_mirror"] = s.custom_mirror;
  j["github_mirror"] = s.github_mirror;
  j["hf_token"] = s.hf_token;
  j["port"] = s.port;
  j["lan_access"] = s.lan_access;
  j["perf_fa"] = s.perf_fa;
  j["perf_kv"] = s.perf_kv;
  j["perf_spec"] = s.perf_spec;
  j["auto_restart"] = s.auto_restart;
  j["gpu_devices"] = list(s.gpu_devices);
  j["imported"] = list(s.imported);
  j["safe_levels"] = std::move(safe);
  j["no_fit"] = list(s.no_fit);
  j["no_spec"] = list(s.no_spec);
  j["gpu_override"] = std::move(gpu);
  j["accel_nodes"] = std::move(nodes);
  j["preferred_line"] = s.preferred_line;
  j["preferred_ip"] = s.preferred_ip;
  j["custom_args"] = std::move(args);
  j["images_dir"] = s.images_dir;
  j["hf_mirror"] = s.hf_mirror;
  j["tps_records"] = std::move(tps);
  return j;
}

std::string serialize_settings(const Settings& s, bool pretty) {
  auto j = settings_to_json(s);
  return pretty ? jstrict::dump_pretty(j) : jstrict::dump_compact(j);
}

std::expected<Settings, std::string> deserialize_settings(std::string_view text) {
  return jstrict::read_text(text, read_settings);
}

// A nlohmann::json object holds its keys sorted and unique, so tps_records read this way arrive in
// key order, not in the order they were written. save_settings replaces them with the live
// record's before it stores anything.
std::expected<Settings, std::string> deserialize_settings(const nlohmann::json& value) {
  return jstrict::read_json(value, read_settings);
}

// Takes an array of nodes, despite the singular name.
std::expected<std::vector<AccelNode>, std::string> deserialize_accel_node(const nlohmann::json& value) {
  return jstrict::read_json(value, read_accel_nodes);
}

}  // namespace sx
