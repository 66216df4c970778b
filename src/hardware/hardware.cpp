/*
 * Turns the hardware structs into JSON, with hardware_json building one section per part and
 * calling gpu_json for each card. The ordered JSON type keeps keys as they are inserted, so the
 * order of the assignments is the order of the output.
 */
#include "hardware/hardware.hpp"

#include <nlohmann/json.hpp>

namespace sx {

using ojson = nlohmann::ordered_json;

namespace {

// An unset value becomes null and its key stays in the object, so readers can tell unknown from a
// real 0.
template <class T>
ojson or_null(const std::optional<T>& v) {
  return v ? ojson(*v) : ojson(nullptr);
}

}  // namespace

ojson gpu_json(const GpuInfo& g) {
  ojson j;
  j["name"] = g.name;
  j["vendor"] = g.vendor;
  j["vram_bytes"] = g.vram_bytes;
  j["vram_used_bytes"] = or_null(g.vram_used_bytes);
  j["driver"] = g.driver;
  j["integrated"] = g.integrated;
  j["cuda_version"] = or_null(g.cuda_version);
  j["bandwidth_gbs"] = g.bandwidth_gbs;
  return j;
}

ojson hardware_json(const Hardware& h) {
  // Created as an array so that a machine without GPUs gives [] and not null; the disks below do
  // the same.
  ojson gpus = ojson::array();
  for (const auto& g : h.gpus) gpus.push_back(gpu_json(g));

  ojson cpu;
  cpu["name"] = h.cpu.name;
  cpu["physical_cores"] = h.cpu.physical_cores;
  cpu["logical_cores"] = h.cpu.logical_cores;
  cpu["avx2"] = h.cpu.avx2;
  cpu["avx512"] = h.cpu.avx512;

  ojson mem;
  mem["total_bytes"] = h.memory.total_bytes;
  mem["available_bytes"] = h.memory.available_bytes;
  mem["kind"] = h.memory.kind;
  mem["speed_mts"] = h.memory.speed_mts;
  mem["sticks"] = h.memory.sticks;
  mem["bandwidth_gbs"] = h.memory.bandwidth_gbs;

  ojson disks = ojson::array();
  for (const auto& d : h.disks) {
    ojson dj;
    dj["mount"] = d.mount;
    dj["total_bytes"] = d.total_bytes;
    dj["available_bytes"] = d.available_bytes;
    dj["is_ssd"] = d.is_ssd;
    disks.push_back(std::move(dj));
  }

  ojson j;
  j["gpus"] = std::move(gpus);
  // An index into the gpus array above, which therefore has to keep the order of h.gpus.
  j["primary_gpu"] = or_null(h.primary_gpu);
  j["backend"] = h.backend;
  j["cpu"] = std::move(cpu);
  j["memory"] = std::move(mem);
  j["disks"] = std::move(disks);
  return j;
}

}  // namespace sx
