/*
 * Adapts the engine's command line to the installed build and the machine. The flag builder
 * searches the engine's help text for each option before using it, so a build that lacks one is
 * not given it.
 */
#include "imagegen/sd_args.hpp"

#include <charconv>

#include "server/launch_args.hpp"

namespace sx {

namespace {

HelpCache& image_help_cache() {
  static HelpCache c;
  return c;
}

bool has(const std::string& help, const char* word) { return help.find(word) != std::string::npos; }

}  // namespace

std::string engine_help_text(const std::string& engine_path) {
  // The help returns at once; the bound only guards an engine that hangs.
  return cached_help_text(image_help_cache(), engine_path, "", kHelpReadLimit);
}

std::vector<std::string> image_perf_flags(const std::string& help, std::uint64_t vram, bool video,
                                          std::uint64_t model_bytes, std::uint64_t te_bytes,
                                          std::uint64_t vae_bytes, bool heavy_te) {
  std::vector<std::string> out;
  if (has(help, "--diffusion-fa")) out.push_back("--diffusion-fa");
  if (video && has(help, "--vae-tiling")) out.push_back("--vae-tiling");
  if (vram == 0) return out;
  // The headroom kept free is 5.5 GiB for video and 2.5 GiB for images.
  const std::uint64_t margin = video ? 5905580032ull : 2684354560ull;
  // Example: an image model of 3864250304 bytes with an encoder of 2497281120 and a VAE of
  // 335304388 needs about 9.38 GB with the margin. On 8 GiB the encoder moves to the CPU, its size
  // becomes 0, and the remaining 6.88 GB fits without offloading.
  if (te_bytes != 0 && (heavy_te || vram < model_bytes + margin + te_bytes + vae_bytes)) {
    bool moved = false;
    if (has(help, "--backend") && has(help, "te=")) {
      out.insert(out.end(), {"--backend", "te=cpu"});
      moved = true;
    } else if (has(help, "--clip-on-cpu")) {
      out.push_back("--clip-on-cpu");
      moved = true;
    }
    if (moved) te_bytes = 0;
  }
  if (vram < margin + model_bytes + te_bytes + vae_bytes && has(help, "--offload-to-cpu"))
    out.push_back("--offload-to-cpu");
  return out;
}

std::string float_arg(float v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  // Zeros are stripped only after a decimal point, so 10 stays "10".
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

std::string image_args_log_line(const std::vector<std::string>& args) {
  std::string joined;
  for (auto& a : args) {
    // Values are skipped because they lack the leading dashes: "--steps", "8" logs only "--steps".
    if (!a.starts_with("--") || a.starts_with("--listen") || a.ends_with("-model") || a.ends_with("-dir")) continue;
    if (!joined.empty()) joined += ' ';
    joined += a;
  }
  return "[Sarvenix] 参数：" + joined;
}

}  // namespace sx
