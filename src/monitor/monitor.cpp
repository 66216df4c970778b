/*
 * Samples processor, memory and graphics card use and turns the readings into JSON for two
 * commands. Each command gathers its inputs first, hands copies to a blocking job, waits for it up
 * to a limit and converts the result. Processor loads are differences between two cumulative
 * readings, so sys_monitor relies on a sampler kept between calls under a mutex; its first call
 * reads twice, a short pause apart. live_stats does not use that sampler and reports memory
 * figures only.
 */
#include "monitor/monitor.hpp"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/app.hpp"
#include "app/dispatcher.hpp"
#include "hardware/detect.hpp"
#include "hardware/hardware_info.hpp"
#include "imagegen/engine_slot.hpp"
#include "server/server_proc.hpp"
#include "util/atomic_file.hpp"
#include "util/text.hpp"

namespace sx {

namespace {

// The whole trimmed text must be a finite number: "35.5" passes, while "[N/A]", "35 W" and "nan"
// give nothing.
std::optional<float> parse_float(std::string_view s) {
  std::string t = trim_ascii(s);
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size() || !std::isfinite(v)) return std::nullopt;
  return static_cast<float>(v);
}

// Fractions of a MiB are dropped and unreadable text counts as 0, so "8192" gives 8589934592 and
// "[N/A]" gives 0.
std::uint64_t mib_bytes(std::string_view s) {
  auto v = parse_float(s);
  return v ? saturating_u64(std::trunc(*v)) * 1048576ull : 0;
}

// Cumulative processor times of the whole machine.
struct CpuTimes {
  std::uint64_t total = 0;
  std::uint64_t idle = 0;
};

std::optional<CpuTimes> read_cpu_times(const HwEnv& env) {
  auto text = read_file(env.proc_root / "stat");
  if (!text) return std::nullopt;
  for (auto line : split_lines(*text)) {
    // The blank after "cpu" picks the line that sums all processors and skips "cpu0", "cpu1" and
    // so on.
    if (line.rfind("cpu ", 0) != 0) continue;
    CpuTimes t;
    std::vector<std::uint64_t> f;
    std::string rest(line.substr(4));
    char* p = rest.data();
    while (*p) {
      char* end = nullptr;
      unsigned long long v = std::strtoull(p, &end, 10);
      // No digits were consumed, as with trailing blanks; without this exit the loop would never
      // advance.
      if (end == p) break;
      f.push_back(v);
      p = end;
    }
    if (f.size() < 4) return std::nullopt;
    // Columns nine and ten are guest times, which the kernel already includes in user and nice;
    // adding them would count them twice.
    for (size_t i = 0; i < f.size() && i < 8; ++i) t.total += f[i];
    // Waiting for I/O, the fifth column, counts as idle. For "cpu 100 0 50 800 50" the total is
    // 1000 and the idle part 850.
    t.idle = f[3] + (f.size() > 4 ? f[4] : 0);
    return t;
  }
  return std::nullopt;
}

// Processor ticks used so far and resident bytes of one process.
struct ProcTimes {
  std::uint64_t ticks = 0;
  std::uint64_t rss = 0;
};

std::optional<ProcTimes> read_proc_times(const HwEnv& env, int pid) {
  auto dir = env.proc_root / std::to_string(pid);
  auto stat = read_file(dir / "stat");
  if (!stat) return std::nullopt;
  // The command name may hold spaces and parentheses: fields start after the last ")".
  auto close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string_view> f;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && rest[i] == ' ') ++i;
    size_t j = i;
    while (j < rest.size() && rest[j] != ' ' && rest[j] != '\n') ++j;
    if (j > i) f.push_back(rest.substr(i, j - i));
    i = j + 1;
  }
  // After ")": state is field 3 of the whole line; utime and stime are 14 and 15.
  if (f.size() < 13) return std::nullopt;
  ProcTimes t;
  // The list starts at field 3, so field 14 sits at index 11 and field 15 at index 12.
  t.ticks = parse_u64(f[11]).value_or(0) + parse_u64(f[12]).value_or(0);
  // The second number in statm is the resident size in pages: 1200 pages of 4096 bytes give
  // 4915200. If the file can't be read, the size stays 0 and the ticks still count.
  if (auto statm = read_file(dir / "statm")) {
    auto sp = statm->find(' ');
    if (sp != std::string::npos) {
      auto rest2 = std::string_view(*statm).substr(sp + 1);
      auto sp2 = rest2.find(' ');
      t.rss = parse_u64(rest2.substr(0, sp2)).value_or(0) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    }
  }
  return t;
}

using Clock = std::chrono::steady_clock;

// The kept snapshot: processor loads span the time since the previous call.
struct Sampler {
  std::vector<std::string> brands;
  // A total of 0 means that no reading has been taken yet.
  CpuTimes cpu_prev;
  float cpu_load = 0;
  struct Seen {
    ProcTimes prev;
    Clock::time_point at;
    float cpu = 0;  // percent of one processor
  };
  std::map<int, Seen> procs;
};

// Held for the whole of sample_monitor, pause and nvidia-smi call included, so overlapping samples
// wait for each other instead of shortening each other's time span.
std::mutex g_sampler_mu;
std::optional<Sampler> g_sampler;

void refresh_cpu(Sampler& s, const HwEnv& env) {
  auto now = read_cpu_times(env);
  if (!now) return;
  // Without an earlier reading, or when the counter has not advanced, the last load stays, but the
  // new reading still becomes the base. With 200 more ticks in total and 150 more idle, the load
  // is 25 percent.
  if (s.cpu_prev.total && now->total > s.cpu_prev.total) {
    double dt = double(now->total - s.cpu_prev.total);
    // The idle counter can step back, as its I/O part is not steady; the guard keeps the unsigned
    // subtraction from wrapping.
    double di = now->idle >= s.cpu_prev.idle ? double(now->idle - s.cpu_prev.idle) : 0;
    s.cpu_load = static_cast<float>(std::clamp((dt - di) / dt * 100.0, 0.0, 100.0));
  }
  s.cpu_prev = *now;
}

void refresh_procs(Sampler& s, const HwEnv& env, const std::vector<WantedProc>& wanted) {
  static const double hz = static_cast<double>(sysconf(_SC_CLK_TCK));
  auto now = Clock::now();
  // The map is built anew from the wanted list, so processes that ended or are no longer asked for
  // drop out.
  std::map<int, Sampler::Seen> next;
  for (const auto& w : wanted) {
    auto t = read_proc_times(env, w.pid);
    if (!t) continue;
    // A process seen for the first time has nothing to compare with and reports 0 until the next
    // refresh.
    Sampler::Seen seen{*t, now, 0};
    if (auto it = s.procs.find(w.pid); it != s.procs.end()) {
      double secs = std::chrono::duration<double>(now - it->second.at).count();
      // Fewer ticks than before mean the pid now belongs to another process, so the old figure is
      // carried over once. Otherwise, at 100 ticks a second, 50 ticks in 2 seconds give 25
      // percent; several busy threads can exceed 100.
      if (secs > 0 && t->ticks >= it->second.prev.ticks)
        seen.cpu = static_cast<float>((t->ticks - it->second.prev.ticks) / hz / secs * 100.0);
      else
        seen.cpu = it->second.cpu;
    }
    next[w.pid] = seen;
  }
  s.procs = std::move(next);
}

}  // namespace

HwEnv& monitor_env() {
  static HwEnv env;
  return env;
}

LiveStats live_stats_from(const Hardware& hw, const LiveReading& r) {
  LiveStats s;
  if (hw.primary_gpu && *hw.primary_gpu < hw.gpus.size()) {
    const auto& g = hw.gpus[*hw.primary_gpu];
    s.vram_total = g.vram_bytes;
    // For other vendors the used amount is not filled in from the reading; live_stats_json writes
    // an empty one as null.
    if (g.vendor == "nvidia") s.vram_used = r.vram_used;
  }
  s.ram_total = r.ram_total;
  // The values are unsigned, so more available than total memory must give 0 rather than wrap
  // around.
  s.ram_used = r.ram_total > r.ram_available ? r.ram_total - r.ram_available : 0;
  return s;
}

std::optional<GpuStat> parse_gpu_stat_line(std::string_view line) {
  std::vector<std::string> f;
  size_t start = 0;
  for (;;) {
    auto comma = line.find(',', start);
    f.push_back(trim_ascii(line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Blank lines and short messages end here, and gpu_stats skips them. A line "Card, 12, 1024,
  // 12288, 45, 35.5, 170" yields 12 percent load and 1073741824 bytes used.
  if (f.size() < 7) return std::nullopt;
  GpuStat g;
  g.name = f[0];
  g.util = parse_float(f[1]);
  g.vram_used = mib_bytes(f[2]);
  g.vram_total = mib_bytes(f[3]);
  g.temp = parse_float(f[4]);
  g.power = parse_float(f[5]);
  g.power_limit = parse_float(f[6]);
  return g;
}

std::vector<GpuStat> gpu_stats(const HwEnv& env) {
  std::vector<GpuStat> out;
  // The order of the queried columns must match the indices in parse_gpu_stat_line. The nounits
  // option matters too, since parse_float refuses a number followed by a unit.
  auto text = run_capture("nvidia-smi",
                          {"--query-gpu=name,utilization.gpu,memory.used,memory.total,temperature.gpu,power.draw,power.limit",
                           "--format=csv,noheader,nounits"},
                          env);
  if (!text) return out;
  for (auto line : split_lines(*text))
    if (auto g = parse_gpu_stat_line(line)) out.push_back(std::move(*g));
  return out;
}

// Stands in when nvidia-smi lists no card. Load, temperature and power are not set here, and an
// unknown used amount shows as 0.
std::vector<GpuStat> fallback_gpus(const Hardware& hw) {
  std::vector<GpuStat> out;
  for (const auto& g : hw.gpus) {
    if (g.integrated) continue;
    GpuStat s;
    s.name = g.name;
    s.vram_used = g.vram_used_bytes.value_or(0);
    s.vram_total = g.vram_bytes;
    out.push_back(std::move(s));
  }
  return out;
}

// The next sample counts as a first one again: it rereads the processor names and takes the pause.
void reset_monitor_sampler() {
  std::lock_guard lk(g_sampler_mu);
  g_sampler.reset();
}

MonitorSample sample_monitor(const std::vector<WantedProc>& wanted, const std::vector<GpuStat>& fallback,
                             const HwEnv& env) {
  std::lock_guard lk(g_sampler_mu);
  bool first = !g_sampler;
  if (first) {
    g_sampler.emplace();
    g_sampler->brands = read_processor_brands(env);
  }
  Sampler& s = *g_sampler;
  refresh_cpu(s, env);
  refresh_procs(s, env, wanted);
  // Cumulative counters give no load from a single reading, so the first call takes a second one
  // after 200 ms.
  if (first) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    refresh_cpu(s, env);
    refresh_procs(s, env, wanted);
  }
  MonitorSample m;
  // At least 1, because the process loads below are divided by it even when no processor names
  // were found.
  m.cores = std::max<unsigned>(1, static_cast<unsigned>(s.brands.size()));
  for (const auto& w : wanted) {
    auto it = s.procs.find(w.pid);
    if (it == s.procs.end()) continue;
    // Turns percent of one processor into a share of the whole machine: 200 percent on 8 cores
    // becomes 25.
    m.procs.push_back({w.name, it->second.cpu / static_cast<float>(m.cores), it->second.prev.rss});
  }
  m.gpus = gpu_stats(env);
  if (m.gpus.empty()) m.gpus = fallback;
  m.cpu = s.cpu_load;
  m.cpu_name = s.brands.empty() ? std::string() : trim_unicode(s.brands[0]);
  SysMemory mem = read_memory(env);
  m.mem_total = mem.total_bytes;
  m.mem_used = mem.total_bytes > mem.available_bytes ? mem.total_bytes - mem.available_bytes : 0;
  return m;
}

namespace {

nlohmann::ordered_json opt_float(const std::optional<float>& v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

nlohmann::ordered_json finite(float v) {
  if (!std::isfinite(v)) return nullptr;
  return v;
}

}  // namespace

nlohmann::ordered_json live_stats_json(const LiveStats& s) {
  nlohmann::ordered_json j;
  // Both branches are wrapped because the conditional operator needs a common type for a number
  // and null.
  j["vram_used"] = s.vram_used ? nlohmann::ordered_json(*s.vram_used) : nlohmann::ordered_json(nullptr);
  j["vram_total"] = s.vram_total;
  j["ram_used"] = s.ram_used;
  j["ram_total"] = s.ram_total;
  return j;
}

nlohmann::ordered_json monitor_json(const MonitorSample& s) {
  nlohmann::ordered_json j;
  j["cpu"] = finite(s.cpu);
  j["cpu_name"] = s.cpu_name;
  j["cores"] = s.cores;
  j["mem_used"] = s.mem_used;
  j["mem_total"] = s.mem_total;
  j["gpus"] = nlohmann::ordered_json::array();
  for (const auto& g : s.gpus) {
    nlohmann::ordered_json x;
    x["name"] = g.name;
    x["util"] = opt_float(g.util);
    x["vram_used"] = g.vram_used;
    x["vram_total"] = g.vram_total;
    x["temp"] = opt_float(g.temp);
    x["power"] = opt_float(g.power);
    x["power_limit"] = opt_float(g.power_limit);
    j["gpus"].push_back(std::move(x));
  }
  j["procs"] = nlohmann::ordered_json::array();
  for (const auto& p : s.procs) {
    nlohmann::ordered_json x;
    x["name"] = p.name;
    x["cpu"] = finite(p.cpu);
    x["mem"] = p.mem;
    j["procs"].push_back(std::move(x));
  }
  return j;
}

namespace {

// Every outside program of a reading is bounded, so this bound is only a
// last guard against a stuck file system.
constexpr auto kJobLimit = std::chrono::seconds(60);


CmdResult live_stats(CallContext& c, Args&) {
  auto hw = hardware_info(c.app, false, c.stop);
  if (!hw) return std::unexpected(hw.error());
  HwEnv env = monitor_env();
  // The job owns copies of its inputs, so it can run on unharmed if the wait below times out or is
  // stopped.
  auto job = c.app.rt.blocking([h = *hw, env] { return live_reading(h, env); });
  auto r = job.wait(c.stop, kJobLimit);
  if (!r) return std::unexpected(job_failure(job, c.stop, "读取系统信息超时"));
  return live_stats_json(live_stats_from(*hw, *r));
}

CmdResult sys_monitor(CallContext& c, Args&) {
  std::vector<WantedProc> wanted;
  {
    // Each lock lives in its own block, so no two are held together and none is held while the job
    // samples.
    auto& slot = *c.app.state.server_slot;
    std::lock_guard lk(slot.mu);
    // A slot without a child has no pid to sample. If the process ends before the job reads it,
    // sample_monitor leaves it out.
    if (slot.proc && slot.proc->child) wanted.push_back({"对话模型", slot.proc->child->pid()});
  }
  {
    auto& slot = image_engine_slot();
    std::lock_guard lk(slot.mu);
    if (slot.proc && slot.proc->child) wanted.push_back({"画图 / 视频引擎", slot.proc->child->pid()});
  }
  std::vector<GpuStat> fallback;
  {
    std::lock_guard lk(c.app.state.hardware_mu);
    // Only hardware that is already cached is used; with an empty cache and no nvidia-smi output,
    // the card list stays empty.
    if (c.app.state.hardware_cache) fallback = fallback_gpus(*c.app.state.hardware_cache);
  }
  HwEnv env = monitor_env();
  auto job = c.app.rt.blocking([wanted, fallback, env] { return sample_monitor(wanted, fallback, env); });
  auto r = job.wait(c.stop, kJobLimit);
  if (!r) return std::unexpected(job_failure(job, c.stop, "读取系统信息超时"));
  return monitor_json(*r);
}

}  // namespace

void register_monitor_commands(CommandTable& t) {
  t.add("live_stats", RunKind::Task, live_stats);
  t.add("sys_monitor", RunKind::Task, sys_monitor);
}

}  // namespace sx
