/*
 * Checks hardware detection against machines made of files, and once against the real host. A test
 * first writes the cpuinfo, meminfo, mounts or sys entries it needs under a Machine's temporary
 * folder, then hands that machine's env() to the detection call and compares the result. The files
 * must be in place before the call; a fresh Machine already holds a cpuinfo and a meminfo. Text
 * and disk lists also go straight to the helpers where no machine is needed. The last test uses
 * the default environment, so its expected values come from the host's tools and files.
 */
#include "hardware/sysinfo.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "hardware/detect.hpp"
#include "hardware/machine.hpp"
#include "util/atomic_file.hpp"
#include "util/process.hpp"

namespace {

using namespace sx;
using sx::test::kGiB;
using sx::test::Machine;
namespace fs = std::filesystem;
using sx::test::put_file;

// The blanks around the model name must be trimmed by the reader, and eol lets a case use CRLF
// line ends.
std::string cpuinfo(int processors, bool with_core_ids, const char* eol = "\n") {
  std::ostringstream s;
  for (int i = 0; i < processors; ++i) {
    s << "processor\t: " << i << eol << "model name\t:   Test CPU 9000  " << eol;
    // Integer division puts two processors on each core: 0 and 1 get core 0, 14 and 15 get core 7,
    // so 16 processors make 8 cores.
    if (with_core_ids) s << "physical id\t: 0" << eol << "core id\t\t: " << i / 2 << eol;
    s << "flags\t\t: fpu sse" << eol << eol;
  }
  return s.str();
}

TEST(Processors, CoresFromCpuinfo) {
  struct Case {
    std::optional<std::string> text;
    const char* name;
    std::uint32_t logical, physical;
  } cases[] = {
      {cpuinfo(16, true), "Test CPU 9000", 16, 8},
      {cpuinfo(16, false), "Test CPU 9000", 16, 16},  // no core ids: processors count
      {cpuinfo(4, true, "\r\n"), "Test CPU 9000", 4, 2},
      {std::nullopt, "未知处理器", 1, 1},  // unreadable
  };
  for (const auto& c : cases) {
    Machine m;
    // The Machine constructor has already written a cpuinfo, so the unreadable case has to delete
    // it.
    if (c.text) put_file(m.proc() / "cpuinfo", *c.text);
    else fs::remove(m.proc() / "cpuinfo");
    Hardware hw = detect_hardware(m.env());
    EXPECT_EQ(hw.cpu.name, c.name);
    EXPECT_EQ(hw.cpu.logical_cores, c.logical);
    EXPECT_EQ(hw.cpu.physical_cores, c.physical);
  }
  // Two packages with the same core ids are different cores.
  EXPECT_EQ(count_physical_cores("processor: 0\nphysical id: 0\ncore id: 0\n\n"
                                 "processor: 1\nphysical id: 1\ncore id: 0\n"),
            2u);
}

TEST(Memory, FromMeminfo) {
  Machine m;
  m.memory(32 * kGiB, 20 * kGiB);
  Hardware hw = detect_hardware(m.env());
  EXPECT_EQ(hw.memory, (MemoryInfo{32 * kGiB, 20 * kGiB, "未知", 0, 0, 45.0}));
  // Kernels without MemAvailable: free plus caches.
  put_file(m.proc() / "meminfo", "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 20 kB\nCached: 300 kB\n");
  // 100 + 20 + 300 gives the 420 kB expected as available.
  auto mem = read_memory(m.env());
  EXPECT_EQ(mem.total_bytes, 1000u * 1024);
  EXPECT_EQ(mem.available_bytes, 420u * 1024);
}

// The mount points are real folders in the temporary tree, so their sizes come from the host's
// file system and only bounds on them can be checked.
TEST(Disks, FixedDisksWithKind) {
  Machine m;
  const fs::path r = m.root();
  for (auto d : {"fixed", "usb", "with space", "overlay", "ram"}) fs::create_directories(r / d);
  put_file(r / "file", "x");
  // sdz: a rotational fixed disk with partition sdz1; sdy: removable; nvme: solid-state.
  const fs::path blk = m.sys() / "devices" / "block";
  put_file(blk / "sdz" / "removable", "0\n");
  put_file(blk / "sdz" / "queue" / "rotational", "1\n");
  // The partition folder has no removable or rotational file of its own; for /dev/sdz1 both
  // answers have to come from its parent folder, sdz.
  put_file(blk / "sdz" / "sdz1" / "partition", "1\n");
  put_file(blk / "sdy" / "removable", "1\n");
  put_file(blk / "sdy" / "queue" / "rotational", "0\n");
  put_file(blk / "nvme9n1" / "removable", "0\n");
  put_file(blk / "nvme9n1" / "queue" / "rotational", "0\n");
  fs::create_directories(m.sys() / "class" / "block");
  // The links lead to the real device folders, which is how a partition's name reaches the disk
  // above it.
  fs::create_symlink(blk / "sdz" / "sdz1", m.sys() / "class" / "block" / "sdz1");
  fs::create_symlink(blk / "sdy", m.sys() / "class" / "block" / "sdy");
  fs::create_symlink(blk / "nvme9n1", m.sys() / "class" / "block" / "nvme9n1");
  const std::string R = r.string();
  // Mount tables write a space in a path as the octal escape \040; the reader must turn it back,
  // or the mount would name no existing folder.
  put_file(m.proc() / "self" / "mounts",
           "proc /proc proc rw 0 0\n"
           "/dev/sdz1 " + R + "/fixed ext4 rw 0 0\n"
           "/dev/sdy " + R + "/usb vfat rw 0 0\n"
           "/dev/nvme9n1 " + R + "/with\\040space ext4 rw 0 0\n"
           "overlay " + R + "/overlay overlay rw 0 0\n"
           "tmpfs " + R + "/ram tmpfs rw 0 0\n"
           "/dev/sdz1 " + R + "/fixed ext4 rw 0 0\n"   // mounted twice
           "/dev/sdz1 " + R + "/file ext4 rw 0 0\n"    // a file bound into a container
           "/dev/sdx9 /proc ext4 rw 0 0\n");           // size 0

  Hardware hw = detect_hardware(m.env());
  std::vector<std::pair<std::string, bool>> got;
  for (const auto& d : hw.disks) {
    got.emplace_back(d.mount, d.is_ssd);
    EXPECT_GT(d.total_bytes, 0u);
    EXPECT_LE(d.available_bytes, d.total_bytes);
  }
  // The removable disk, the tmpfs, the repeated mount, the bound file and the mount of size 0 are
  // gone, and the rest keep the table's order. The overlay has no block device here and counts as
  // solid-state.
  std::vector<std::pair<std::string, bool>> want = {
      {R + "/fixed", false}, {R + "/with space", true}, {R + "/overlay", true}};
  EXPECT_EQ(got, want);

  // A tmpfs can hold the models folder: the list has it for the free-space
  // check, marked, while the hardware view above leaves it out.
  std::vector<std::pair<std::string, bool>> listed;
  // The plain list still drops the repeat and the bound file, but keeps the removable disk and the
  // mount of size 0.
  for (const auto& d : read_disks(m.env())) listed.emplace_back(d.mount, d.in_memory);
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, bool>>{{R + "/fixed", false},
                                                               {R + "/usb", false},
                                                               {R + "/with space", false},
                                                               {R + "/overlay", false},
                                                               {R + "/ram", true},
                                                               {"/proc", false}}));
}

// The models folder's disk: the longest mount point that holds the folder,
// whole path component by component.
TEST(Disks, FolderIsOnTheLongestMountThatHoldsIt) {
  struct Case {
    std::vector<std::string> mounts;
    const char* folder;
    std::optional<std::string> disk;
  } cases[] = {
      {{"/", "/data"}, "/database/models", "/"},  // /data is no folder above /database
      {{"/data"}, "/database/models", std::nullopt},
      {{"/", "/data"}, "/data/models", "/data"},
      {{"/", "/data"}, "/data", "/data"},
      {{"/", "/media/u/USB", "/media"}, "/media/u/USB/models", "/media/u/USB"},
  };
  for (const auto& c : cases) {
    std::vector<SysDisk> disks;
    // Equal sizes for every disk leave the mount path as the only thing to choose by. The last
    // case puts /media after the longer match, so taking the last fitting entry would fail.
    for (const auto& m : c.mounts) disks.push_back({m, 100, 50});
    auto d = disk_of(disks, c.folder);
    EXPECT_EQ(d ? std::optional(d->mount) : std::nullopt, c.disk) << c.folder;
  }
}

// The real detection on this machine, against the system's own tools.
TEST(RealMachine, AgreesWithSystemTools) {
  Hardware hw = detect_hardware();

  // Runs args[0] with the remaining arguments. A lambda that returns a value cannot use ASSERT, so
  // a failed run is only recorded here, and stoull throws if there is no number to read.
  auto number = [](const std::vector<std::string>& args) {
    auto r = run_process({args[0], {args.begin() + 1, args.end()}});
    EXPECT_TRUE(r.ok()) << args[0];
    return std::stoull(r.out);
  };
  std::uint64_t nproc = number({"nproc"}), nproc_all = number({"nproc", "--all"});
  EXPECT_EQ(hw.cpu.logical_cores, static_cast<std::uint32_t>(sysconf(_SC_NPROCESSORS_ONLN)));
  EXPECT_GE(hw.cpu.logical_cores, nproc);  // nproc may be held to a subset
  EXPECT_LE(hw.cpu.logical_cores, nproc_all);
  EXPECT_GE(hw.cpu.physical_cores, 1u);
  EXPECT_LE(hw.cpu.physical_cores, hw.cpu.logical_cores);

  auto meminfo = read_file("/proc/meminfo");
  ASSERT_TRUE(meminfo);
  std::uint64_t total_kb = 0;
  // The pattern matches only if MemTotal opens the file.
  ASSERT_EQ(std::sscanf(meminfo->c_str(), "MemTotal: %lu kB", &total_kb), 1);
  EXPECT_EQ(hw.memory.total_bytes, total_kb * 1024);
  EXPECT_GT(hw.memory.available_bytes, 0u);
  EXPECT_LE(hw.memory.available_bytes, hw.memory.total_bytes);

  auto flags = read_file("/proc/cpuinfo");
  ASSERT_TRUE(flags);
  // The leading space makes the match start at the beginning of a flag.
  EXPECT_EQ(hw.cpu.avx2, flags->find(" avx2") != std::string::npos);
  EXPECT_EQ(hw.cpu.avx512, flags->find(" avx512f") != std::string::npos);

  // Every listed disk as df sees it: the same size, about the same free space.
  ASSERT_FALSE(hw.disks.empty());
  for (const auto& d : hw.disks) {
    auto r = run_process({"df", {"-B1", "--output=size,avail", d.mount}});
    ASSERT_TRUE(r.ok()) << d.mount;
    std::istringstream in(r.out);
    std::string head;
    std::getline(in, head);
    std::uint64_t size = 0, avail = 0;
    in >> size >> avail;
    EXPECT_EQ(d.total_bytes, size) << d.mount;
    // The values are unsigned, so the smaller is taken from the larger; the other way round would
    // wrap to a huge number.
    std::uint64_t diff = d.available_bytes > avail ? d.available_bytes - avail : avail - d.available_bytes;
    // Free space can change between the two readings. The allowance is the larger of 5% and 256
    // MiB: 5 GiB on a 100 GiB disk, 256 MiB on a 1 GiB one.
    EXPECT_LT(diff, std::max<std::uint64_t>(size / 20, 256ull << 20)) << d.mount;
  }
  auto root = run_process({"df", {"--output=fstype", "/"}});
  // With a tmpfs as root, the hardware view rightly has no entry for it, so the check is skipped.
  if (root.ok() && root.out.find("tmpfs") == std::string::npos) {
    EXPECT_TRUE(std::any_of(hw.disks.begin(), hw.disks.end(), [](auto& d) { return d.mount == "/"; }));
  }
}

}  // namespace
