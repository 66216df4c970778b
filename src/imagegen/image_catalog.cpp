/*
 * Combines the model table, the files on disk and the hardware into the list of image models shown
 * on the page. scan_image_catalog sums the part sizes once for each model and passes both sums to
 * quant_view, which rates one quantisation and works out what is still absent. rec_quant chooses
 * from the finished views, so it has to run after them, and image_catalog_json only reshapes the
 * result. A view holds a pointer to its model, so the table must outlive the views.
 */
#include "imagegen/image_catalog.hpp"

#include <nlohmann/json.hpp>
#include <system_error>

#include "gguf/diagnose.hpp"
#include "hf/repo_files.hpp"
#include "imagegen/comfy_index.hpp"
#include "imagegen/model_files.hpp"
#include "util/paths.hpp"

namespace fs = std::filesystem;

namespace sx {

// Example for an image model with total 10 GiB and main 6 GiB, where the margin is 2 GiB: a 12 GiB
// card is "fast" (10 + 2), an 8 GiB card is "ok" (6 + 2), and a 6 GiB card falls through to the
// sum with RAM.
std::string image_tier(const Hardware& hw, const std::string& kind, std::uint64_t total, std::uint64_t main) {
  std::uint64_t margin = kind == "video" ? kVideoMargin : kImageMargin;
  std::uint64_t half_ram = hw.memory.total_bytes / 2;
  std::uint64_t v = 0;
  // An index outside the GPU list leaves v at 0, which is then handled like a machine without a
  // GPU.
  if (hw.primary_gpu && *hw.primary_gpu < hw.gpus.size()) v = hw.gpus[*hw.primary_gpu].vram_bytes;
  if (v == 0) return half_ram >= total + margin ? "slow" : "no";
  if (v >= total + margin) return "fast";
  if (v >= main + margin) return "ok";
  // No margin is added here: 10 GiB on a 6 GiB card is "slow" with 8 GiB of RAM (6 + 4) but "no"
  // with 6 GiB (6 + 3).
  return total <= v + half_ram ? "slow" : "no";
}

const char* image_tier_label(const std::string& tier) {
  if (tier == "fast") return "流畅";
  if (tier == "ok") return "能跑";
  if (tier == "slow") return "较慢";
  return "跑不动";
}

std::string rec_quant(const std::vector<ImageQuantView>& views) {
  // Local quantisations are appended after the table's, so a local one wins over a table one of
  // the same tier.
  for (const char* want : {"fast", "ok"})
    for (auto it = views.rbegin(); it != views.rend(); ++it)
      if (it->tier == want) return it->quant;
  return views.empty() ? std::string() : views.front().quant;
}

// The own copy is judged against the listed size. A ComfyUI copy is never compared with p.size; it
// must be a regular file that non_gguf_reason has no objection to.
bool part_is_present(const Settings& s, const ImagePart& p) {
  if (model_file_looks_complete(shared_part_path(s.models_dir, p.file), p.size)) return true;
  auto c = find_part_in_comfy(s.comfy_dir, p.file);
  if (!c) return false;
  std::error_code ec;
  return fs::is_regular_file(*c, ec) && !non_gguf_reason(*c);
}

namespace {

const char* part_label(const std::string& kind) {
  if (kind == "llm" || kind == "t5xxl" || kind == "clip_l" || kind == "clip_g") return "文本编码器";
  if (kind == "vae") return "VAE（画面解码）";
  if (kind == "audio-vae") return "音频 VAE（声音解码）";
  if (kind == "llm_vision") return "看图组件";
  if (kind == "embeddings-connectors") return "文本连接组件";
  return "配套文件";
}

// Complete when the own copy is whole, or a ComfyUI copy passes the content check.
bool resolved_complete(const fs::path& resolved, const fs::path& own, std::uint64_t size) {
  return model_file_looks_complete(resolved, resolved == own ? size : 0);
}

}  // namespace

ImageQuantView quant_view(const Settings& s, const Hardware& hw, const ImageModelSpec& m,
                          std::uint64_t parts_total, std::uint64_t missing_total, const ImageQuant& q) {
  ImageQuantView v;
  v.quant = q.label;
  v.bytes = q.size + q.high_noise_size + parts_total;
  // The high-noise file counts in the total but not in the main size, so "ok" asks only that the
  // main file and the margin fit in VRAM.
  v.tier = image_tier(hw, m.kind, v.bytes, q.size);
  v.tier_label = image_tier_label(v.tier);
  bool high_ok = true;
  if (!q.high_noise_file.empty()) {
    // Both calls return nothing only for an empty name, which the condition above rules out, so
    // they can be dereferenced.
    auto own = *high_noise_file_path(s.models_dir, m.id, q.high_noise_file);
    auto res = *resolve_high_noise_file(s, m.id, q.high_noise_file);
    high_ok = resolved_complete(res, own, q.high_noise_size);
  }
  fs::path own_main = model_file_path(s.models_dir, m.id, q.file);
  v.has_main = resolved_complete(resolve_model_file(s, m.id, q.file), own_main, q.size);
  bool parts_missing = false;
  std::vector<MissingFile> missing;
  if (!high_ok)
    missing.push_back({base_name(q.high_noise_file),
                       path_text(high_noise_file_path(s.models_dir, m.id, q.high_noise_file)->parent_path()),
                       "高噪声专家（主体的另一半）", q.high_noise_size});
  for (const auto& p : m.parts) {
    if (part_is_present(s, p)) continue;
    parts_missing = true;
    missing.push_back({base_name(p.file), path_text(image_root(s.models_dir) / "common"), part_label(p.kind), p.size});
  }
  // Without the main file the list stays empty even when parts are absent; need_bytes still counts
  // them.
  if (v.has_main) v.missing = std::move(missing);
  // With a 6 GiB main file and a 5 GiB part both absent this gives 11 GiB, and 5 GiB once the main
  // file is there.
  v.need_bytes = (v.has_main ? 0 : q.size) + (high_ok ? 0 : q.high_noise_size) + missing_total;
  v.installed = v.has_main && high_ok && !parts_missing;
  return v;
}

std::vector<ImageModelView> scan_image_catalog(const Settings& s, const Hardware& hw) {
  // Must come before the presence checks, because it moves files to the paths they look at.
  tidy_image_folders(s.models_dir);
  std::vector<ImageModelView> out;
  for (const auto& m : image_models()) {
    std::uint64_t parts_total = 0, missing_total = 0;
    for (const auto& p : m.parts) {
      parts_total += p.size;
      // Uses the same test as quant_view, so the byte sum and the list of missing parts follow one
      // rule.
      if (!part_is_present(s, p)) missing_total += p.size;
    }
    ImageModelView v;
    v.model = &m;
    for (const auto& q : m.quants) v.quants.push_back(quant_view(s, hw, m, parts_total, missing_total, q));
    for (const auto& q : local_quants(s, m)) v.quants.push_back(quant_view(s, hw, m, parts_total, missing_total, q));
    v.rec_quant = rec_quant(v.quants);
    out.push_back(std::move(v));
  }
  return out;
}

nlohmann::ordered_json image_catalog_json(const std::vector<ImageModelView>& views) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& v : views) {
    const auto& m = *v.model;
    auto qs = nlohmann::ordered_json::array();
    for (const auto& q : v.quants) {
      auto miss = nlohmann::ordered_json::array();
      for (const auto& f : q.missing)
        miss.push_back({{"file", f.file}, {"dir", f.dir}, {"label", f.label}, {"size", f.size}});
      qs.push_back({{"quant", q.quant}, {"bytes", q.bytes}, {"need_bytes", q.need_bytes}, {"tier", q.tier},
                    {"tier_label", q.tier_label}, {"installed", q.installed}, {"has_main", q.has_main},
                    {"missing", miss}});
    }
    arr.push_back({{"id", m.id}, {"name", m.name}, {"org", m.org}, {"desc", m.desc}, {"released", m.released},
                   {"quants", qs}, {"rec_quant", v.rec_quant}, {"steps", m.steps}, {"cfg", m.cfg},
                   {"width", m.width}, {"height", m.height}, {"kind", m.kind}, {"frames", m.frames},
                   {"fps", m.fps}, {"i2v", m.i2v}, {"edit", m.edit}, {"edit_only", m.edit_only}, {"hd", m.hd},
                   {"audio", m.audio}, {"end_frame", m.end_frame}, {"refs", m.refs}});
  }
  return arr;
}

}  // namespace sx
