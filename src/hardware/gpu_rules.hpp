#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <string>

namespace sx {

// What the program knows about a GPU from its vendor text ("nvidia", "amd",
// "intel", "apple", "other"; compared exactly) and its name (compared in
// ASCII lower case, by substring). All pure.

// Memory bandwidth estimate in GB/s.
double gpu_bandwidth_gbs(std::string_view vendor, std::string_view name);
// Memory size in GB of a known card model.
std::optional<double> known_vram_gb(std::string_view name);
// Whether a card shares main memory (an APU or an integrated GPU).
bool is_integrated_gpu(std::string_view vendor, std::string_view name, std::uint64_t vram_bytes);
// Whether an integrated GPU is worth placing model layers on.
bool is_usable_igpu(std::string_view vendor, std::string_view name);
// How good an integrated GPU is: 1, 2 or 3.
int apu_class(std::string_view name);
// The name without maker words, lower case, single-spaced: "rtx 4090".
std::string gpu_name_key(std::string_view name);
// Whether two names mean the same card (one key contains the other).
bool gpu_name_matches(std::string_view a, std::string_view b);

}  // namespace sx
