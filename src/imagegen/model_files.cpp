/*
 * Maps models and parts to paths, finds the copy to use, and lists the quantisations the user
 * added. The path functions only build names, while the resolve functions look at the disk and
 * fall back to the own path when nothing is found, so a returned path need not exist.
 * tidy_image_folders moves files to where these functions expect them and should therefore run
 * before a scan.
 */
#include "imagegen/model_files.hpp"

#include <algorithm>
#include <system_error>

#include "hf/repo_files.hpp"
#include "imagegen/comfy_index.hpp"
#include "imagegen/family.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace sx {

fs::path image_root(const std::string& models_dir) { return fs::path(models_dir) / "image"; }

fs::path model_file_path(const std::string& models_dir, const std::string& id, const std::string& file) {
  // Only the last part of the name is kept, so a file in a repository subfolder lands directly in
  // the model's folder.
  return image_root(models_dir) / id / base_name(file);
}

std::optional<fs::path> high_noise_file_path(const std::string& models_dir, const std::string& id,
                                             const std::string& file) {
  if (file.empty()) return std::nullopt;
  return model_file_path(models_dir, id, file);
}

fs::path shared_part_path(const std::string& models_dir, const std::string& file) {
  return image_root(models_dir) / "common" / base_name(file);
}

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

fs::path resolve_model_file(const Settings& s, const std::string& id, const std::string& file) {
  fs::path own = model_file_path(s.models_dir, id, file);
  // Existence is enough here. A partial own file therefore still comes before a whole ComfyUI
  // copy, and callers check completeness themselves.
  if (path_exists(own)) return own;
  if (auto c = find_in_comfy(s.comfy_dir, {base_name(file)})) return *c;
  return own;
}

std::optional<fs::path> resolve_high_noise_file(const Settings& s, const std::string& id, const std::string& file) {
  if (file.empty()) return std::nullopt;
  return resolve_model_file(s, id, file);
}

fs::path resolve_part_file(const Settings& s, const std::string& file) {
  fs::path shared = shared_part_path(s.models_dir, file);
  if (path_exists(shared)) return shared;
  if (auto c = find_part_in_comfy(s.comfy_dir, file)) return *c;
  return shared;
}

std::vector<ImageQuant> local_quants(const Settings& s, const ImageModelSpec& m) {
  std::vector<std::string> excluded;
  // Files of the table's quantisations are left out, in lower case, so that they do not show up a
  // second time as local ones.
  for (const auto& q : m.quants) {
    excluded.push_back(to_lower_ascii(base_name(q.file)));
    excluded.push_back(q.high_noise_file.empty() ? std::string() : to_lower_ascii(base_name(q.high_noise_file)));
  }
  std::vector<ImageQuant> out;
  std::error_code ec;
  fs::directory_iterator it(image_root(s.models_dir) / m.id, ec);
  // A model folder that does not exist is normal; the ComfyUI files are still looked at.
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (auto q = local_quant_entry(*it, m.id, excluded)) out.push_back(std::move(*q));
    }
  }
  for (const auto& f : comfy_model_files(s.comfy_dir, m.id)) {
    std::string lower = to_lower_ascii(f.name);
    if (std::find(excluded.begin(), excluded.end(), lower) != excluded.end()) continue;
    // The own folder was read first, so its copy wins when ComfyUI has a file of the same name in
    // any letter case.
    if (std::any_of(out.begin(), out.end(), [&](const ImageQuant& q) { return to_lower_ascii(q.file) == lower; }))
      continue;
    // A ComfyUI file is listed on its own, with no high-noise partner and size 0 for it.
    out.push_back(ImageQuant{"local:" + f.name, f.name, "", f.size, 0});
  }
  std::stable_sort(out.begin(), out.end(), [](const ImageQuant& a, const ImageQuant& b) { return a.label < b.label; });
  return out;
}

std::optional<ImageQuant> find_quant(const Settings& s, const ImageModelSpec& m, const std::string& label) {
  for (const auto& q : m.quants)
    if (q.label.size() == label.size() && to_lower_ascii(q.label) == to_lower_ascii(label)) return q;
  if (label.starts_with("local:")) {
    // Drops the six characters of the prefix: "local:my.gguf" looks for the file "my.gguf", here
    // with letter case respected.
    std::string file = label.substr(6);
    for (auto& q : local_quants(s, m))
      if (q.file == file) return q;
  }
  return std::nullopt;
}

namespace {

// The folders an older layout left files in, in the order they are searched.
std::vector<fs::path> tidy_folders(const std::string& models_dir) {
  fs::path root = image_root(models_dir);
  std::vector<fs::path> out{root};
  for (const char* sub : {"vae", "text_encoders", "text_encoder", "clip", "encoders", "models", "unet",
                          "diffusion_models"})
    out.push_back(root / sub);
  for (const auto& m : image_models()) out.push_back(root / m.id);
  return out;
}

}  // namespace

void tidy_image_folders(const std::string& models_dir) {
  fs::path root = image_root(models_dir);
  std::error_code ec;
  // Main files that landed in another model's folder.
  for (const auto& m : image_models()) {
    fs::directory_iterator it(root / m.id, ec);
    if (ec) continue;
    // Collected first and moved after the loop, because renaming entries while the directory is
    // being read could disturb the iteration.
    std::vector<fs::path> moves;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code e2;
      if (!fs::is_regular_file(it->path(), e2)) continue;
      std::string name = utf8_lossy(it->path().filename().native());
      if (!image_family_name(m.id, name)) continue;
      const ImageModelSpec* other = image_family_id(name);
      if (!other || other->id == m.id) continue;
      moves.push_back(it->path());
    }
    for (const auto& p : moves) {
      const ImageModelSpec* other = image_family_id(utf8_lossy(p.filename().native()));
      fs::path dest = root / other->id / p.filename();
      // A file already at the destination is never replaced; the stray one stays where it is.
      if (path_exists(dest)) continue;
      std::error_code e2;
      fs::create_directories(dest.parent_path(), e2);
      if (e2) continue;
      fs::rename(p, dest, e2);
    }
  }
  // Parts into the shared folder.
  auto folders = tidy_folders(models_dir);
  for (const auto& m : image_models()) {
    for (const auto& part : m.parts) {
      fs::path target = shared_part_path(models_dir, part.file);
      // Also ends the work early for a part shared by several models, once the first of them has
      // put it in place.
      if (model_file_looks_complete(target, part.size)) continue;
      std::string base = base_name(part.file);
      for (const auto& folder : folders) {
        fs::path cand = folder / base;
        if (cand == target || !model_file_looks_complete(cand, part.size)) continue;
        std::error_code e2;
        fs::create_directories(target.parent_path(), e2);
        if (e2) continue;
        // The target failed the completeness check above, so it gives way to the whole copy just
        // found.
        if (path_exists(target)) fs::remove(target, e2);
        std::error_code e3;
        fs::rename(cand, target, e3);
        // After a successful move the search ends; if the move failed, the next folder gets its
        // turn.
        if (!e3) break;
      }
    }
  }
}

}  // namespace sx
