/*
 * Gathers the machine's processor, memory, disk and GPU facts from system files and from the
 * output of nvidia-smi and lspci. detect_hardware fills the processor, memory and disks first,
 * then detect_gpus merges the cards found under sys_root with nvidia-smi's rows, and
 * choose_primary_gpu picks one of them. That last step needs the GPU list and the memory total in
 * place, because it stores an index into the list and may size an integrated GPU from main memory.
 * A helper that finds nothing returns an empty value, and detection goes on without it.
 */
#include "hardware/detect.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "hardware/gpu_rules.hpp"
#include "util/atomic_file.hpp"
#include "util/process.hpp"
#include "util/text.hpp"

namespace sx {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;
// GB/s figure that replaces the estimate by name once an integrated GPU is chosen as primary.
constexpr double kIgpuBandwidth = 45.0;

// An overflowing product stays at the largest value; wrapped around, a huge size would look like a
// tiny one.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? std::numeric_limits<std::uint64_t>::max() : r;
}

// Runs nvidia-smi without arguments and takes the digits and dots after the marker: "CUDA Version:
// 12.4" gives "12.4". When something else follows, such as "N/A", nothing is returned.
std::optional<std::string> cuda_version(const HwEnv& env, std::stop_token stop) {
  auto out = run_capture("nvidia-smi", {}, env, stop);
  if (!out) return std::nullopt;
  constexpr std::string_view kMarker = "CUDA Version:";
  size_t at = out->find(kMarker);
  if (at == std::string::npos) return std::nullopt;
  size_t i = at + kMarker.size();
  const std::string& t = *out;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n')) ++i;
  size_t start = i;
  while (i < t.size() && ((t[i] >= '0' && t[i] <= '9') || t[i] == '.')) ++i;
  if (i == start) return std::nullopt;
  return t.substr(start, i - start);
}

// The comparison is exact, so the id must arrive trimmed, in lower case and with its 0x. An
// unreadable vendor file gives "" and so "other".
std::string vendor_of(const std::string& id) {
  if (id == "0x10de") return "nvidia";
  if (id == "0x1002") return "amd";
  if (id == "0x8086") return "intel";
  return "other";
}

std::string vendor_prefix(const std::string& vendor) {
  if (vendor == "amd") return "AMD ";
  if (vendor == "intel") return "Intel ";
  if (vendor == "nvidia") return "NVIDIA ";
  return "";
}

std::string to_upper_ascii(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// The device name lspci gives for a PCI slot, else the maker and the PCI device id.
std::string card_name(const std::string& vendor, const std::string& slot, const fs::path& device,
                      const HwEnv& env, std::stop_token stop) {
  // Without a slot lspci would describe every device; its first one is not this card.
  if (!slot.empty()) {
    if (auto out = run_capture("lspci", {"-mm", "-s", slot}, env, stop)) {
      // With -mm lspci puts its fields in quotes, so cutting at each quote leaves the quoted texts
      // at odd places: 1 is the class, 3 the maker and 5 the device.
      std::vector<std::string_view> pieces;
      std::string_view text = *out;
      size_t from = 0;
      for (;;) {
        size_t q = text.find('"', from);
        pieces.push_back(text.substr(from, q == std::string_view::npos ? q : q - from));
        if (q == std::string_view::npos) break;
        from = q + 1;
      }
      if (pieces.size() >= 6) {
        std::string_view field = pieces[5];
        // The marketing name stands in brackets after the chip name: "Navi 31 [Radeon RX 7900
        // XTX]" becomes "Radeon RX 7900 XTX", and the maker prefix then goes in front. A field
        // without brackets is used whole.
        size_t br = field.find('[');
        if (br != std::string_view::npos) {
          field.remove_prefix(br + 1);
          while (!field.empty() && field.back() == ']') field.remove_suffix(1);
        }
        return vendor_prefix(vendor) + std::string(field);
      }
    }
  }
  return to_upper_ascii(vendor) + " 显卡（" + read_trimmed(device, "device") + "）";
}

// Accepts "card0" but not connector entries such as "card0-DP-1", which sit in the same folder.
bool is_card_entry(const std::string& name) {
  if (!starts_with(name, "card")) return false;
  return std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The cards the kernel's DRM layer lists, one per PCI slot.
std::vector<GpuInfo> drm_cards(const HwEnv& env, std::stop_token stop) {
  std::vector<GpuInfo> cards;
  std::error_code ec;
  fs::directory_iterator it(env.sys_root / "class" / "drm", ec);
  if (ec) return cards;
  std::vector<std::string> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (is_card_entry(name)) entries.push_back(std::move(name));
  }
  // The kernel lists its folders in no fixed order; card numbers give one,
  // so the GPU order (and the choice among equal GPUs) holds from run to run.
  std::sort(entries.begin(), entries.end(), [](const std::string& a, const std::string& b) {
    // Shorter names go first, so card2 comes before card10; a plain text comparison would turn
    // them round.
    return a.size() != b.size() ? a.size() < b.size() : a < b;
  });
  std::set<std::string> slots;
  for (const auto& entry : entries) {
    const fs::path device = env.sys_root / "class" / "drm" / entry / "device";
    std::error_code rec;
    // The device entry is a link, and the last part of its resolved path is the slot, such as
    // "0000:03:00.0". When it can't be resolved the slot is empty, which makes card_name pass over
    // lspci.
    std::string slot = fs::canonical(device, rec).filename().string();
    if (rec) slot.clear();
    if (!slots.insert(slot).second) continue;

    std::string vendor = vendor_of(read_trimmed(device, "vendor"));
    std::uint64_t vram = parse_u64(read_trimmed(device, "mem_info_vram_total")).value_or(0);
    std::string name = card_name(vendor, slot, device, env, stop);
    if (vendor != "nvidia") {
      // Some drivers report less than the card has (or nothing); a known
      // model's size is the better figure.
      if (auto gb = known_vram_gb(name)) {
        double table = *gb * static_cast<double>(kGiB);
        // The tenth of slack keeps a reported size that is only slightly below the table. For a 24
        // GB model the limit is 21.6 GiB: 23.9 GiB stays as reported, while 0 becomes 24 GiB.
        if (static_cast<double>(vram) < table * 0.9) vram = saturating_u64(table);
      }
    }
    GpuInfo g;
    g.name = name;
    g.vendor = vendor;
    g.vram_bytes = vram;
    // Must see the corrected size, since for some vendors a small memory is what marks a card as
    // integrated.
    g.integrated = is_integrated_gpu(vendor, name, vram);
    g.bandwidth_gbs = gpu_bandwidth_gbs(vendor, name);
    cards.push_back(std::move(g));
  }
  return cards;
}

}  // namespace

std::uint64_t saturating_u64(double v) {
  // Written as a negation so that NaN, which fails every ordered comparison, also ends here.
  if (!(v > 0)) return 0;
  // The limit is 2^64, which a double holds exactly. Converting a value that large to a 64-bit
  // integer is undefined, so it is caught before the cast.
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

std::optional<std::string> run_capture(const std::string& program,
                                       const std::vector<std::string>& args, const HwEnv& env,
                                       std::stop_token stop) {
  ProcessSpec how;
  how.program = program;
  how.args = args;
  how.path_env = env.path;
  RunOptions opt;
  opt.timeout = env.program_limit;
  RunResult r = run_process(how, opt, stop);
  if (!r.ok()) return std::nullopt;
  return utf8_lossy(r.out);
}

std::string read_trimmed(const fs::path& dir, const std::string& file) {
  auto text = read_file(dir / file);
  return text ? trim_unicode(*text) : std::string();
}

// Fields are split at commas and trimmed: "NVIDIA GeForce RTX 4090, 24564, 1024, 550.54" gives a
// total of 24564 MiB, or 25757220864 bytes. A line with fewer than four fields or without a
// numeric total gives no row, whereas an unreadable used figure counts as 0.
std::optional<NvidiaRow> parse_nvidia_smi_csv(std::string_view line) {
  std::vector<std::string> f;
  size_t from = 0;
  for (;;) {
    size_t c = line.find(',', from);
    f.push_back(trim_unicode(line.substr(from, c == std::string_view::npos ? c : c - from)));
    if (c == std::string_view::npos) break;
    from = c + 1;
  }
  if (f.size() < 4) return std::nullopt;
  auto total = parse_u64(f[1]);
  if (!total) return std::nullopt;
  NvidiaRow row;
  row.name = f[0];
  row.total_bytes = saturating_mul(*total, kMiB);
  row.used_bytes = saturating_mul(parse_u64(f[2]).value_or(0), kMiB);
  row.driver = f[3];
  return row;
}

std::vector<NvidiaRow> query_nvidia_smi(const HwEnv& env, std::stop_token stop) {
  std::vector<NvidiaRow> rows;
  // The order of the queried fields is the order parse_nvidia_smi_csv reads them in, and nounits
  // leaves bare MiB numbers it can parse. Change both together.
  auto out = run_capture("nvidia-smi",
                         {"--query-gpu=name,memory.total,memory.used,driver_version",
                          "--format=csv,noheader,nounits"},
                         env, stop);
  if (!out) return rows;
  for (auto line : split_lines(*out))
    if (auto row = parse_nvidia_smi_csv(line)) rows.push_back(std::move(*row));
  return rows;
}

std::vector<GpuInfo> detect_gpus(const HwEnv& env, std::stop_token stop) {
  std::vector<NvidiaRow> rows = query_nvidia_smi(env, stop);
  std::optional<std::string> cuda;
  // The CUDA version takes a second run of nvidia-smi, made only when the first one listed a card.
  if (!rows.empty()) cuda = cuda_version(env, stop);

  std::vector<GpuInfo> cards;
  for (auto& c : drm_cards(env, stop)) {
    bool dup = std::any_of(cards.begin(), cards.end(), [&](const GpuInfo& e) {
      return e.name == c.name && e.vram_bytes == c.vram_bytes;
    });
    if (!dup) cards.push_back(std::move(c));
  }
  if (rows.empty()) return cards;

  // nvidia-smi describes NVIDIA cards better than the kernel does: its rows
  // take the place of the first NVIDIA card, in its own order.
  auto first = std::find_if(cards.begin(), cards.end(),
                            [](const GpuInfo& g) { return g.vendor == "nvidia"; });
  // The position is taken before the erase and stays valid after it, as no NVIDIA card stands in
  // front of it. From AMD, NVIDIA, Intel, p is 1 and the rows land between AMD and Intel. Without
  // an NVIDIA card p is the list's size, so the rows go to the end.
  size_t p = static_cast<size_t>(first - cards.begin());
  std::erase_if(cards, [](const GpuInfo& g) { return g.vendor == "nvidia"; });
  std::vector<GpuInfo> listed;
  // The rows don't pass the duplicate check above, so two equal NVIDIA cards remain two entries.
  for (const auto& r : rows) {
    GpuInfo g;
    g.name = r.name;
    g.vendor = "nvidia";
    g.vram_bytes = r.total_bytes;
    g.vram_used_bytes = r.used_bytes;
    g.driver = r.driver;
    g.integrated = false;
    g.cuda_version = cuda;
    g.bandwidth_gbs = gpu_bandwidth_gbs("nvidia", r.name);
    listed.push_back(std::move(g));
  }
  cards.insert(cards.begin() + static_cast<std::ptrdiff_t>(p), listed.begin(), listed.end());
  return cards;
}

void choose_primary_gpu(Hardware& hw) {
  hw.primary_gpu.reset();
  auto& gpus = hw.gpus;
  // The largest discrete card; on equal sizes the later one.
  for (size_t i = 0; i < gpus.size(); ++i) {
    const auto& g = gpus[i];
    // Cards below 2 GiB are passed over, and so are those whose size could not be read and is 0.
    if (g.integrated || g.vram_bytes < 2 * kGiB) continue;
    if (!hw.primary_gpu || g.vram_bytes >= gpus[*hw.primary_gpu].vram_bytes) hw.primary_gpu = i;
  }
  // Integrated GPUs are considered only when no discrete card qualified. The highest apu_class
  // wins, and among equals the later one.
  if (!hw.primary_gpu) {
    std::optional<size_t> best;
    for (size_t i = 0; i < gpus.size(); ++i) {
      const auto& g = gpus[i];
      if (!g.integrated || !is_usable_igpu(g.vendor, g.name)) continue;
      if (!best || apu_class(g.name) >= apu_class(gpus[*best].name)) best = i;
    }
    if (best) {
      auto& g = gpus[*best];
      // An integrated GPU is credited with half of main memory, or its own figure if larger. With
      // 16 GiB of memory and 0.5 GiB of its own it gets 8 GiB. With 6 GiB it would get 3 GiB,
      // which is under the 4 GiB floor, so its entry stays unchanged and the backend is "cpu".
      double v = std::max(0.5 * static_cast<double>(hw.memory.total_bytes),
                          static_cast<double>(g.vram_bytes));
      if (v >= static_cast<double>(4 * kGiB)) {
        g.vram_bytes = saturating_u64(v);
        g.bandwidth_gbs = kIgpuBandwidth;
        hw.primary_gpu = best;
      }
    }
  }
  if (!hw.primary_gpu) hw.backend = "cpu";
  else if (gpus[*hw.primary_gpu].vendor == "apple") hw.backend = "metal";
  else hw.backend = "vulkan";
}

Hardware detect_hardware(const HwEnv& env, std::stop_token stop) {
  Hardware hw;
  std::vector<std::string> brands = read_processor_brands(env);
  SysMemory mem = read_memory(env);

  hw.cpu.name = brands.empty() ? std::string("未知处理器") : trim_unicode(brands.front());
  // There is one brand entry per logical processor, so their number is the core count; an empty
  // list still counts as one core.
  hw.cpu.logical_cores = static_cast<std::uint32_t>(std::max<size_t>(1, brands.size()));
  auto cpuinfo = read_file(env.proc_root / "cpuinfo");
  // Without cpuinfo the logical count stands in for the physical one.
  hw.cpu.physical_cores = cpuinfo ? count_physical_cores(*cpuinfo) : hw.cpu.logical_cores;
#if defined(__x86_64__) || defined(__i386__)
  // These feature tests are compiled for x86 only; elsewhere both flags keep their defaults. The
  // avx512 flag stands for the foundation set, avx512f, not for its extensions.
  __builtin_cpu_init();
  hw.cpu.avx2 = __builtin_cpu_supports("avx2");
  hw.cpu.avx512 = __builtin_cpu_supports("avx512f");
#endif

  hw.memory = MemoryInfo{};
  hw.memory.total_bytes = mem.total_bytes;
  hw.memory.available_bytes = mem.available_bytes;

  for (const auto& d : read_disks(env)) {
    // Memory file systems are no disks of the machine.
    if (d.removable || d.in_memory || d.total_bytes == 0) continue;
    // Only a disk known to be rotational is marked as no SSD; one of any other kind counts as an
    // SSD.
    hw.disks.push_back({utf8_lossy(d.mount), d.total_bytes, d.available_bytes,
                        d.kind != DiskKind::Rotational});
  }

  hw.gpus = detect_gpus(env, stop);
  choose_primary_gpu(hw);
  return hw;
}

}  // namespace sx
