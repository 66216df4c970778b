#pragma once
// A made-up machine for detection tests: /proc and /sys trees in a temporary
// folder, and a PATH folder holding the nvidia-smi and lspci stand-ins with
// their answers.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "hardware/sysinfo.hpp"
#include "support/test_app.hpp"

namespace sx::test {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1ull << 20;
constexpr std::uint64_t kGiB = 1ull << 30;

inline void put_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

class Machine {
 public:
  Machine() {
    fs::create_directories(sys() / "class" / "drm");
    fs::create_directories(bin());
    // From the source folder, not __FILE__: a compiler cache may make that relative.
    const fs::path standins = source_dir() / "tests" / "hardware" / "standins";
    fs::create_symlink(standins / "nvidia-smi", bin() / "nvidia-smi");
    fs::create_symlink(standins / "lspci", bin() / "lspci");
    put_file(proc() / "cpuinfo", "processor\t: 0\nmodel name\t: Test CPU\n\n");
    memory(32 * kGiB, 20 * kGiB);
  }

  fs::path root() const { return dir_.path(); }
  fs::path proc() const { return root() / "proc"; }
  fs::path sys() const { return root() / "sys"; }
  fs::path bin() const { return root() / "bin"; }

  HwEnv env(std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    HwEnv e;
    e.proc_root = proc();
    e.sys_root = sys();
    e.path = bin().string();
    e.program_limit = limit;
    return e;
  }

  void memory(std::uint64_t total, std::uint64_t available) {
    std::ostringstream s;
    s << "MemTotal:       " << total / 1024 << " kB\nMemFree:         1024 kB\n"
      << "MemAvailable:   " << available / 1024 << " kB\n";
    put_file(proc() / "meminfo", s.str());
  }

  // A DRM card entry whose device folder is the PCI slot; a vram of nothing
  // leaves out the memory file.
  void card(const std::string& entry, const std::string& slot, const std::string& vendor_id,
            const std::string& device_id, std::optional<std::uint64_t> vram = std::nullopt) {
    const fs::path dev = sys() / "devices" / "pci0000:00" / slot;
    fs::create_directories(dev);
    put_file(dev / "vendor", vendor_id + "\n");
    put_file(dev / "device", device_id + "\n");
    if (vram) put_file(dev / "mem_info_vram_total", std::to_string(*vram) + "\n");
    const fs::path e = sys() / "class" / "drm" / entry;
    fs::create_directories(e);
    fs::create_symlink(dev, e / "device");
  }

  // What `lspci -mm -s slot` prints for the card.
  void lspci_device(const std::string& slot, const std::string& maker, const std::string& device) {
    put_file(bin() / ("lspci." + slot), slot + " \"VGA compatible controller\" \"" + maker + "\" \"" +
                                            device + "\" -ra1 \"" + maker + "\" \"Board\"\n");
  }
  void nvidia_rows(std::string_view csv) { put_file(bin() / "nvidia-smi.query", csv); }
  void nvidia_header(std::string_view text) { put_file(bin() / "nvidia-smi.header", text); }
  void nvidia_monitor(std::string_view csv) { put_file(bin() / "nvidia-smi.monitor", csv); }
  void nvidia_hangs() { put_file(bin() / "nvidia-smi.hang", ""); }
  void nvidia_exit(int code) { put_file(bin() / "nvidia-smi.exit", std::to_string(code)); }
  void remove_program(const std::string& name) { fs::remove(bin() / name); }

  // Every run of a stand-in so far, one line each: program and arguments.
  std::vector<std::string> runs() const {
    std::vector<std::string> out;
    std::ifstream in(bin() / "calls");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  TempDir dir_;
};

}  // namespace sx::test
