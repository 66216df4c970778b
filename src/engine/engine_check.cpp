#include "engine/engine_check.hpp"

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "server/launch_args.hpp"
#include "util/process.hpp"
#include "util/runtime.hpp"
#include "util/text.hpp"

namespace sx {

namespace {

constexpr const char* kBackends[] = {"cuda", "vulkan", "metal", "mtl", "rocm", "hip", "sycl", "opencl"};
constexpr const char* kIdPrefixes[] = {"CUDA", "Vulkan", "ROCm", "HIP", "SYCL", "Metal", "MTL", "OpenCL"};

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view rtrim(std::string_view s) {
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

EngineGpuList& engine_gpu_list() {
  static EngineGpuList list;
  return list;
}

std::optional<std::vector<EngineGpu>> engine_gpu_list_copy() {
  auto& l = engine_gpu_list();
  std::lock_guard lk(l.mu);
  return l.gpus;
}

std::optional<EngineGpu> parse_device_line(std::string_view line) {
  std::string t = trim_ascii(line);
  auto colon = t.find(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string id = trim_ascii(std::string_view(t).substr(0, colon));
  bool known = false;
  for (const char* p : kIdPrefixes)
    if (id.starts_with(p)) known = true;
  if (!known || id.back() < '0' || id.back() > '9') return std::nullopt;
  std::string rest = trim_ascii(std::string_view(t).substr(colon + 1));
  EngineGpu g{std::move(id), rest, 0};
  if (auto open = rest.rfind('('); open != std::string::npos) {
    g.name = trim_ascii(std::string_view(rest).substr(0, open));
    std::string_view after = std::string_view(rest).substr(open + 1);
    while (!after.empty() && is_space(after.front())) after.remove_prefix(1);
    std::size_t n = 0;
    while (n < after.size() && !is_space(after[n])) ++n;
    g.mib = parse_u64(after.substr(0, n)).value_or(0);
  }
  return g;
}

std::string clean_device_text(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    line = rtrim(line);  // also takes the carriage return of a CRLF line
    if (line.empty()) continue;
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

EngineCheck read_device_listing(const std::string& devices, bool failed) {
  EngineCheck c;
  c.devices = failed ? std::string() : devices;
  std::string lower = to_lower_ascii(c.devices);
  bool backend_seen = false;
  for (const char* b : kBackends) {
    std::string name(b);
    if (lower.find(name + "0") != std::string::npos || lower.find(name + " ") != std::string::npos) {
      backend_seen = true;
      break;
    }
  }
  std::string_view rest = c.devices;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    if (auto g = parse_device_line(rest.substr(0, nl))) c.gpus.push_back(std::move(*g));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  c.gpu_ok = backend_seen || !c.gpus.empty();
  c.unknown = failed || lower.find("available devices") == std::string::npos;
  return c;
}

namespace {

void set_gpu_list(const EngineCheck& c) {
  auto& l = engine_gpu_list();
  std::lock_guard lk(l.mu);
  l.gpus = c.gpus;
}

}  // namespace

EngineCheck list_engine_devices(const EngineInfo& engine, const EngineCheckOptions& opt,
                                std::stop_token stop) {
  // The same binary in the same boot of the machine lists the same devices;
  // asking it again would start a second engine beside a loading model.
  if (auto kept = kept_device_listing(engine.server_path)) {
    EngineCheck c = read_device_listing(*kept, false);
    set_gpu_list(c);
    return c;
  }
  ProcessSpec how;
  how.program = engine.server_path;
  // A bare name would be looked up in PATH: the record means this file.
  if (how.program.find('/') == std::string::npos) how.program = "./" + how.program;
  how.args = {"--list-devices"};
  RunOptions ro;
  ro.timeout = opt.limit;
  // Both pipes are drained while it runs; at the limit the engine and
  // whatever it started are killed and reaped.
  auto run = run_process(how, ro, stop);
  bool failed = !run.started || run.timed_out || run.cancelled;
  EngineCheck c = read_device_listing(failed ? std::string() : clean_device_text(utf8_lossy(run.out + run.err)),
                                      failed);
  set_gpu_list(c);
  // Only a conclusive answer is kept: an engine that could not run today is
  // asked again next time.
  if (!c.unknown) keep_device_listing(engine.server_path, c.devices);
  return c;
}

nlohmann::ordered_json engine_check_json(const EngineCheck& c) {
  nlohmann::ordered_json j;
  j["bad_arch"] = c.bad_arch;
  j["devices"] = c.devices;
  j["gpu_ok"] = c.gpu_ok;
  j["unknown"] = c.unknown;
  auto gpus = nlohmann::ordered_json::array();
  for (auto& g : c.gpus) {
    nlohmann::ordered_json o;
    o["id"] = g.id;
    o["name"] = g.name;
    o["mib"] = g.mib;
    gpus.push_back(std::move(o));
  }
  j["gpus"] = std::move(gpus);
  return j;
}

std::optional<EngineCheck> engine_check(App& app, std::stop_token stop, const EngineCheckOptions& opt) {
  auto engine = read_engine_info();
  if (!engine) return std::nullopt;
  auto job = app.rt.blocking([e = *engine, opt, stop] { return list_engine_devices(e, opt, stop); });
  // The run itself is bounded by opt.limit; this only covers a job that never starts.
  return job.wait(stop, opt.limit + std::chrono::seconds(30));
}

}  // namespace sx
