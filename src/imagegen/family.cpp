/*
 * Tells from a file name which built-in model or broader family it belongs to. Names are first
 * normalised, so that dashes, dots and spaces all match the same underscore patterns. The model
 * rules pick one exact model, while the family table serves to keep another family's files out of
 * a model's list of local quantisations.
 */
#include "imagegen/family.hpp"

#include <algorithm>

#include "util/text.hpp"

namespace fs = std::filesystem;

namespace sx {

namespace {

struct Family {
  const char* name;
  std::vector<const char*> patterns;
};

// Patterns must be in normalised form, lower case with underscores, or they can never match. Table
// order decides which name is shown when several families match.
const std::vector<Family>& families() {
  static const std::vector<Family> f = {
      {"MiniMax", {"minimax"}},
      {"Qwen-Image", {"qwen_image", "qwenimage"}},
      {"Z-Image", {"z_image", "zimage"}},
      {"FLUX", {"flux"}},
      {"Wan", {"wan2", "wan_2"}},
      {"LTX", {"ltx"}},
      {"HunyuanImage / HunyuanVideo", {"hunyuan"}},
      {"Stable Diffusion", {"sd3", "sdxl", "sd_xl", "sd1_5", "sd15"}},
      {"HiDream", {"hidream"}},
      {"Chroma", {"chroma"}},
      {"Lumina", {"lumina"}},
      {"Kolors", {"kolors"}},
      {"CogView", {"cogview"}},
  };
  return f;
}

bool has(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }

std::string without_underscores(std::string_view s) {
  std::string out;
  for (char c : s)
    if (c != '_') out.push_back(c);
  return out;
}

// The first match wins, so narrow rules stand before wide ones. "Qwen-Image-2.1-Q4.gguf" becomes
// "qwen_image_2_1_q4_gguf" and stops at the first rule; the plain qwen_image rule would match it
// too.
const char* model_rule(const std::string& n) {
  if (has(n, "qwen_image_2_1") || has(n, "qwen_image2_1")) return "qwen-image-2.1";
  if (has(n, "qwen_image_edit")) return "qwen-image-edit";
  if (has(n, "qwen_image") && !has(n, "layered")) return "qwen-image";
  if (has(n, "z_image_turbo") || has(n, "zimage_turbo") || has(n, "z_image_tubro")) return "z-image-turbo";
  // Names with "base" are left out, so such a file falls through to the later rules.
  if ((has(n, "flux_2_klein_4b") || has(n, "flux2_klein_4b")) && !has(n, "base")) return "flux2-klein-4b";
  if (has(n, "flux1_schnell") || has(n, "flux_1_schnell")) return "flux1-schnell";
  if (has(n, "wan2_1_t2v_1_3b")) return "wan2.1-t2v-1.3b";
  if (has(n, "wan2_2_ti2v_5b")) return "wan2.2-ti2v-5b";
  if (has(n, "ltx_2_3") && has(n, "distilled")) return "ltx-2.3";
  if (has(n, "minimax_h3_image")) return "minimax-h3-image";
  if (has(n, "minimax_h3_fl2va")) return "minimax-h3";
  if (has(n, "minimax_h3_ref2va")) return "minimax-h3-ref";
  return nullptr;
}

}  // namespace

std::string normalise_file_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    char32_t cp;
    std::size_t n = utf8_next(name, i, &cp);
    i += n;
    // The range check comes first, so isalnum sees ASCII values only.
    if (cp < 0x80 && std::isalnum(static_cast<unsigned char>(cp)))
      out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(cp))));
    else
      out.push_back('_');
  }
  return out;
}

const ImageModelSpec* image_family_id(std::string_view file_name) {
  const char* id = model_rule(normalise_file_name(file_name));
  return id ? find_image_model(id) : nullptr;
}

std::optional<std::string> image_family_name(std::string_view model_id, std::string_view file_name) {
  std::string n = normalise_file_name(file_name);
  std::string id(model_id);
  std::replace(id.begin(), id.end(), '-', '_');
  std::replace(id.begin(), id.end(), '.', '_');
  std::string id_bare = without_underscores(id);
  std::vector<const Family*> hit;
  for (const auto& f : families())
    if (std::any_of(f.patterns.begin(), f.patterns.end(), [&](const char* p) { return has(n, p); }))
      hit.push_back(&f);
  if (hit.empty()) return std::nullopt;
  // One matching family that fits the model is enough to accept the file. For flux1-schnell,
  // "flux-ltx.gguf" hits FLUX and LTX and passes because of FLUX, while "ltx-2.gguf" hits LTX
  // alone and gives "LTX".
  for (const Family* f : hit)
    for (const char* p : f->patterns)
      if (has(id, p) || has(id_bare, without_underscores(p))) return std::nullopt;
  return std::string(hit.front()->name);
}

std::optional<ImageQuant> local_quant_entry(const fs::directory_entry& entry, std::string_view model_id,
                                            const std::vector<std::string>& excluded) {
  std::error_code ec;
  // is_regular_file follows links, so a link to a file has to be refused by the second test.
  if (!entry.is_regular_file(ec) || entry.is_symlink(ec)) return std::nullopt;
  std::string name = utf8_lossy(entry.path().filename().native());
  std::string lower = to_lower_ascii(name);
  if (!ends_with(lower, ".gguf") && !ends_with(lower, ".safetensors")) return std::nullopt;
  if (std::find(excluded.begin(), excluded.end(), lower) != excluded.end()) return std::nullopt;
  // A name of no known family passes, so a user's freely named file is still offered.
  if (image_family_name(model_id, name)) return std::nullopt;
  auto size = entry.file_size(ec);
  // The file can vanish between the first test and this one; it is then left out.
  if (ec) return std::nullopt;
  return ImageQuant{"local:" + name, name, "", size, 0};
}

}  // namespace sx
