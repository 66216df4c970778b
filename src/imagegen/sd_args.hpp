#pragma once
// The parts of an sd-server command line that depend on the installed
// engine and the machine: its help text, the placement flags, number forms.
#include <cstdint>
#include <string>
#include <vector>

namespace sx {

// The engine's --help (standard output, then standard error), kept for the
// last engine path asked; empty when it cannot be run.
std::string engine_help_text(const std::string& engine_path);

// Flash attention, VAE tiling for video, and, with known VRAM, the text
// encoder on the CPU and weight offload when the model does not fit; each
// only when the help lists it.
std::vector<std::string> image_perf_flags(const std::string& help, std::uint64_t vram_bytes, bool video,
                                          std::uint64_t model_bytes, std::uint64_t te_bytes,
                                          std::uint64_t vae_bytes, bool heavy_te);

// The shortest decimal that reads back as the same float, without exponent
// or trailing ".0" (6 → "6", 2.5 → "2.5").
std::string float_arg(float v);

// "[Sarvenix] 参数：" and the options of the list, leaving out the address,
// the files and the folders.
std::string image_args_log_line(const std::vector<std::string>& args);

}  // namespace sx
