#pragma once
// The user's choice among the engine's own devices (engine_gpu_list).
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sx {

struct Hardware;

// Plans for the chosen devices as one GPU with their summed memory: the GPU
// that matches the first chosen device becomes primary (else the primary one
// stays) and gets the sum. Does nothing without a list of two or more
// devices, on Metal, or when nothing (or no memory) is chosen.
void apply_gpu_selection(Hardware& hw, const std::vector<std::string>& ids);

}  // namespace sx
