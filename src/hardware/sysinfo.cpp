#include "hardware/sysinfo.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <set>
#include <string_view>

#include "util/atomic_file.hpp"
#include "util/text.hpp"

namespace sx {
namespace fs = std::filesystem;

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t from = 0;
  while (from < text.size()) {
    size_t nl = text.find('\n', from);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(from, nl - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    from = nl + 1;
  }
  return lines;
}

namespace {

// "key : value" → value, trimmed; the whole line when there is no colon.
std::string value_of(std::string_view line) {
  size_t c = line.find(':');
  return trim_unicode(c == std::string_view::npos ? line : line.substr(c + 1));
}

// Mount tables escape space, tab, newline and backslash as \ooo.
std::string unescape_mount(std::string_view s) {
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) &&
        oct(s[i + 3])) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
    } else {
      out += s[i];
    }
  }
  return out;
}

// File systems that hold no user data of their own: kernel interfaces, ramfs
// (it has no size to check against) and read-only package images. A tmpfs
// holds files like a disk and can be a models folder.
bool is_pseudo_fs(std::string_view type) {
  static const std::set<std::string_view> kPseudo = {
      "proc",       "sysfs",     "devtmpfs",  "devpts",      "cgroup",      "cgroup2",
      "pstore",     "bpf",       "debugfs",   "tracefs",     "securityfs",  "configfs",
      "fusectl",    "hugetlbfs", "mqueue",    "autofs",      "binfmt_misc", "efivarfs",
      "nsfs",       "rpc_pipefs", "selinuxfs", "ramfs",      "squashfs",
      "rootfs",     "fuse.gvfsd-fuse", "fuse.portal"};
  return kPseudo.contains(type);
}

std::string read_text(const fs::path& p) {
  auto r = read_file(p);
  return r ? trim_unicode(*r) : std::string();
}

// The kernel's folder of the whole disk behind a mounted device, found by the
// device's name or else by the mount point's device numbers.
fs::path disk_dir(const HwEnv& env, const std::string& device, const std::string& mount) {
  std::error_code ec;
  fs::path entry;
  if (starts_with(device, "/dev/")) {
    // /dev/mapper/… and /dev/disk/by-… are links to the kernel's own node.
    fs::path real = fs::canonical(device, ec);
    std::string name = (ec ? fs::path(device) : real).filename().string();
    entry = env.sys_root / "class" / "block" / name;
    if (!fs::exists(entry, ec)) entry.clear();
  }
  if (entry.empty()) {
    struct stat st {};
    if (::stat(mount.c_str(), &st) != 0 || major(st.st_dev) == 0) return {};
    entry = env.sys_root / "dev" / "block" /
            (std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)));
  }
  fs::path dir = fs::canonical(entry, ec);
  if (ec) return {};
  if (fs::exists(dir / "partition", ec)) dir = dir.parent_path();
  return dir;
}

}  // namespace

std::vector<std::string> read_processor_brands(const HwEnv& env) {
  std::vector<std::string> brands;
  auto text = read_file(env.proc_root / "cpuinfo");
  if (!text) return brands;
  bool in_cpu = false;
  std::string brand;
  auto end_block = [&] {
    if (in_cpu) brands.push_back(brand);
    in_cpu = false;
    brand.clear();
  };
  for (auto line : split_lines(*text)) {
    if (line.empty()) {
      end_block();
    } else if (starts_with(line, "processor")) {
      in_cpu = true;
    } else if (starts_with(line, "model name")) {
      brand = value_of(line);
    }
  }
  end_block();
  return brands;
}

std::uint32_t count_physical_cores(std::string_view cpuinfo) {
  std::set<std::string> cores;
  std::string processor, core_id, physical_id;
  auto end_block = [&] {
    if (!core_id.empty() && !physical_id.empty()) cores.insert(core_id + '\0' + physical_id);
    else if (!processor.empty()) cores.insert(processor);
    processor.clear();
    core_id.clear();
    physical_id.clear();
  };
  for (auto line : split_lines(cpuinfo)) {
    if (line.empty()) end_block();
    else if (starts_with(line, "processor")) processor = value_of(line);
    else if (starts_with(line, "core id")) core_id = value_of(line);
    else if (starts_with(line, "physical id")) physical_id = value_of(line);
  }
  end_block();
  return static_cast<std::uint32_t>(cores.size());
}

SysMemory read_memory(const HwEnv& env) {
  SysMemory m;
  auto text = read_file(env.proc_root / "meminfo");
  if (!text) return m;
  std::optional<std::uint64_t> total, avail, free_kb, buffers, cached;
  for (auto line : split_lines(*text)) {
    size_t c = line.find(':');
    if (c == std::string_view::npos) continue;
    std::string_view key = line.substr(0, c);
    std::string v = trim_unicode(line.substr(c + 1));
    std::uint64_t kb = 0;
    size_t i = 0;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) kb = kb * 10 + (v[i] - '0');
    if (i == 0) continue;
    if (key == "MemTotal") total = kb;
    else if (key == "MemAvailable") avail = kb;
    else if (key == "MemFree") free_kb = kb;
    else if (key == "Buffers") buffers = kb;
    else if (key == "Cached") cached = kb;
  }
  m.total_bytes = total.value_or(0) * 1024;
  // Kernels before 3.14 have no MemAvailable; free plus caches is the old estimate.
  if (avail) m.available_bytes = *avail * 1024;
  else m.available_bytes = (free_kb.value_or(0) + buffers.value_or(0) + cached.value_or(0)) * 1024;
  return m;
}

std::vector<SysDisk> read_disks(const HwEnv& env) {
  std::vector<SysDisk> disks;
  auto text = read_file(env.proc_root / "self" / "mounts");
  if (!text) text = read_file(env.proc_root / "mounts");
  if (!text) return disks;
  std::set<std::string> seen;
  for (auto line : split_lines(*text)) {
    std::vector<std::string_view> f;
    size_t from = 0;
    while (from < line.size() && f.size() < 3) {
      size_t sp = line.find(' ', from);
      if (sp == std::string_view::npos) sp = line.size();
      if (sp > from) f.push_back(line.substr(from, sp - from));
      from = sp + 1;
    }
    if (f.size() < 3 || is_pseudo_fs(f[2])) continue;
    std::string device = unescape_mount(f[0]);
    std::string mount = unescape_mount(f[1]);
    // A folder mounted twice is one disk; a file bind-mounted into a
    // container is no disk at all.
    if (seen.contains(mount)) continue;
    std::error_code ec;
    if (!fs::is_directory(mount, ec)) continue;
    struct statvfs sv {};
    if (::statvfs(mount.c_str(), &sv) != 0) continue;
    seen.insert(mount);
    SysDisk d;
    d.mount = mount;
    d.total_bytes = static_cast<std::uint64_t>(sv.f_blocks) * sv.f_frsize;
    d.available_bytes = static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize;
    d.in_memory = f[2] == "tmpfs";
    fs::path dir = disk_dir(env, device, mount);
    if (!dir.empty()) {
      d.removable = read_text(dir / "removable") == "1";
      std::string rot = read_text(dir / "queue" / "rotational");
      d.kind = rot == "1" ? DiskKind::Rotational
               : rot == "0" ? DiskKind::SolidState
                            : DiskKind::Unknown;
    }
    disks.push_back(std::move(d));
  }
  return disks;
}

namespace {

// Components compared one by one, so /data is no prefix of /database.
bool mount_holds(const fs::path& mount, const fs::path& folder) {
  auto m = mount.begin(), f = folder.begin();
  for (; m != mount.end(); ++m, ++f) {
    if (m->empty()) continue;  // a trailing "/" of the mount point
    if (f == folder.end() || *m != *f) return false;
  }
  return true;
}

}  // namespace

std::optional<SysDisk> disk_of(const std::vector<SysDisk>& disks, const fs::path& folder) {
  std::optional<SysDisk> best;
  for (auto& d : disks) {
    if (d.mount.empty() || !mount_holds(fs::path(d.mount), folder)) continue;
    if (!best || d.mount.size() >= best->mount.size()) best = d;
  }
  return best;
}

}  // namespace sx
