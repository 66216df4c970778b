/*
 * Brings image and video model files into the image model folders, by moving files already in the
 * library or linking ones the user picks. Every route ends in adopt_image_file, which decides on
 * the model, the target path and the label, and then places the file without replacing an existing
 * one. The app-level functions take a settings snapshot, do the disk work through run_blocking and
 * turn the result into JSON or text. A move is followed by forget_imported_model, since the old
 * path no longer holds the file; a link is not.
 */
#include "imagegen/adopt.hpp"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <system_error>

#include "app/app.hpp"
#include "app/settings_store.hpp"
#include "catalog/local.hpp"
#include "gguf/diagnose.hpp"
#include "gguf/gguf.hpp"
#include "hf/repo_files.hpp"
#include "imagegen/blocking.hpp"
#include "imagegen/family.hpp"
#include "imagegen/model_files.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace sx {

namespace {

// The text before the bar is a marker that import_image_file tests for, so it must stay at the
// start.
constexpr const char* kUnknownFamily = "UNKNOWN_FAMILY|认不出这个文件是哪个画图 / 视频模型，请选一下它属于哪个模型";

// The result always has at least one piece, so callers may use back(). Underscores do not split,
// which keeps "Q4_K_M" whole.
std::vector<std::string> split_pieces(const std::string& stem) {
  std::vector<std::string> out(1);
  for (char c : stem) {
    if (c == '-' || c == '.') out.emplace_back();
    else out.back().push_back(c);
  }
  return out;
}

std::string upper_ascii(std::string s) {
  // The cast to unsigned char is required: toupper has undefined behaviour for negative values,
  // which UTF-8 bytes can be where char is signed.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A folder of the models folder named after a repository (owner__name):
// the only kind of folder a move may leave empty and then remove.
bool is_repo_folder_of(const fs::path& folder, const std::string& models_dir) {
  fs::path f = folder.lexically_normal();
  // A path written with a trailing slash has no file name after normalising. Without this step its
  // parent would be the folder itself and the comparison would fail.
  if (!f.has_filename()) f = f.parent_path();
  if (!same_path(f.parent_path(), fs::path(models_dir))) return false;
  std::string name = f.filename().native();
  // Text is required on both sides of the first "__": "a__b" passes, while "__b" and "a__" do not.
  // The folder named "image" is ruled out explicitly.
  return name != "image" && name.find("__") != std::string::npos && name.find("__") > 0 &&
         name.find("__") + 2 < name.size();
}

// A picked file named exactly like one of the table's files but well short
// of its size is another file (or a broken one): linked in, it would be
// announced as imported while the model still lacks it.
std::optional<std::string> listed_file_mismatch(const fs::path& src) {
  std::string name = utf8_lossy(src.filename().native());
  std::string lower = to_lower_ascii(name);
  if (lower.empty()) return std::nullopt;
  for (const auto& m : image_models())
    for (const auto& q : m.quants) {
      if (to_lower_ascii(base_name(q.file)) != lower) continue;
      std::error_code ec;
      auto size = fs::file_size(src, ec);
      // The first table entry with this name decides. An unreadable size is not reported as a
      // mismatch, because the message below needs the real number.
      if (ec || model_file_looks_complete(src, q.size)) return std::nullopt;
      return name + " 只有 " + size_text(static_cast<double>(size)) + "，而 " + m.name + " " + q.label +
             " 的模型文件有 " + size_text(static_cast<double>(q.size)) +
             "：它不完整，或者不是这个模型的文件，用不了。请换成完整的模型文件再导入";
    }
  return std::nullopt;
}

}  // namespace

// Only the last piece of the stem can be a label. "model-ud-q4_k_m.gguf" gives the pieces "model",
// "ud" and "q4_k_m" and returns "UD-Q4_K_M"; "model.gguf" returns nothing.
std::optional<std::string> label_from_name(const std::string& name) {
  auto dot = name.rfind('.');
  std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  auto pieces = split_pieces(stem);
  std::string s = upper_ascii(pieces.back());
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  bool label = s.size() >= 2 &&
               ((s[0] == 'Q' && (is_digit(s[1]) || s[1] == 'F' || s[1] == 'P' || s[1] == 'Q')) ||
                s.starts_with("IQ") || s == "F16" || s == "F32" || s == "FP8" || s == "BF16" || s == "FP16");
  if (!label) return std::nullopt;
  if (pieces.size() >= 2 && to_lower_ascii(pieces[pieces.size() - 2]) == "ud") return "UD-" + s;
  return s;
}

// There are three outcomes: a listed file name fixes model and label, a known label with the exact
// listed size takes the table's file name, and anything else keeps its own name under a "local:"
// label.
std::expected<Adopted, std::string> adopt_image_file(const std::string& models_dir, const fs::path& src,
                                                     const std::optional<std::string>& id, PlaceMode mode) {
  std::string name = utf8_lossy(src.filename().native());
  std::string lower = to_lower_ascii(name);
  const ImageModelSpec* model = nullptr;
  fs::path target;
  std::string label;
  // A listed name is the strongest evidence, so it is tried first and overrides the id passed in.
  for (const auto& m : image_models()) {
    for (const auto& q : m.quants)
      if (to_lower_ascii(base_name(q.file)) == lower && !lower.empty()) {
        model = &m;
        // The target uses the table's spelling, so a file found in different letter case ends up
        // under the listed name.
        target = model_file_path(models_dir, m.id, q.file);
        label = q.label;
        break;
      }
    if (model) break;
  }
  if (!model) {
    model = id ? find_image_model(*id) : nullptr;
    // An id that is not in the table is treated like no id, and the family is guessed from the
    // file name.
    if (!model) model = image_family_id(name);
    if (!model) return std::unexpected(kUnknownFamily);
    // Tested even when the caller chose the model, since the chosen id may contradict what the
    // file name says.
    if (auto fam = image_family_name(model->id, name))
      return std::unexpected("这个文件看起来是 " + *fam + " 的模型，不是 " + model->name + "：它需要的文本编码器、VAE 和 " +
                             model->name + " 不一样，放在一起跑不起来。目前还不支持这个模型");
    // One file cannot complete a model made of two. Files that carry a listed name have been
    // matched above and do not get here.
    if (std::any_of(model->quants.begin(), model->quants.end(), [](const ImageQuant& q) { return !q.high_noise_file.empty(); }))
      return std::unexpected(model->name + " 由两个文件组成，请到「模型 → 画图 / 视频模型」下载");
    if (auto l = label_from_name(name)) {
      std::error_code ec;
      auto size = fs::file_size(src, ec);
      for (const auto& q : model->quants)
        if (!ec && to_lower_ascii(q.label) == to_lower_ascii(*l) && q.label.size() == l->size() && size == q.size) {
          target = model_file_path(models_dir, model->id, q.file);
          label = q.label;
          break;
        }
    }
    // An empty label means no listed file matched, so the file keeps its own name in the model's
    // folder.
    if (label.empty()) {
      target = image_root(models_dir) / model->id / src.filename();
      label = "local:" + name;
    }
  }
  // This must precede the existence test, or a file already in its place would be refused as a
  // duplicate of itself.
  if (same_path(src, target)) return Adopted{model, label};
  if (path_exists(target)) return std::unexpected(model->name + " 里已经有同名文件了：" + path_text(target));
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected("创建文件夹失败：" + ec.message());
  // Something may take the target name between the test above and this call, so a failure is
  // followed by a second look at the target.
  if (auto r = place_new_file(src, target, mode); !r) {
    // A file that took the name meanwhile is refused as above.
    if (path_exists(target)) return std::unexpected(model->name + " 里已经有同名文件了：" + path_text(target));
    return std::unexpected(r.error());
  }
  // Only a move can empty the source folder, and only a repository folder directly under the
  // models folder may be removed.
  if (mode == PlaceMode::Move && is_repo_folder_of(src.parent_path(), models_dir)) {
    std::error_code e2;
    fs::remove(src.parent_path(), e2);  // fails while the folder holds anything
  }
  return Adopted{model, label};
}

std::vector<fs::path> scan_library_for_image_models(const Settings& s) {
  std::vector<fs::path> out;
  for (const auto& e : scan_models_dir(s)) {
    auto info = read_gguf_header(e.path);
    if (!info || !info->is_diffusion) continue;
    // No user is there to choose a family during a scan, so a diffusion file with an unrecognised
    // name is left where it is.
    if (!image_family_id(utf8_lossy(e.path.filename().native()))) continue;
    out.push_back(e.path);
  }
  return out;
}

nlohmann::ordered_json adopted_json(const Adopted& a) {
  return {{"id", a.model->id}, {"quant", a.label}, {"kind", a.model->kind}, {"name", a.model->name}};
}

std::expected<nlohmann::ordered_json, std::string> adopt_image_model(App& app, const std::string& path,
                                                                     const std::optional<std::string>& id,
                                                                     std::stop_token stop) {
  Settings s = settings_snapshot(app.state);
  auto r = run_blocking(app, stop, [&] { return adopt_image_file(s.models_dir, fs::path(path), id, PlaceMode::Move); });
  if (!r) return std::unexpected(r.error());
  // There are two layers of failure: the outer one from run_blocking, tested above, and the inner
  // one from the adoption itself.
  if (!*r) return std::unexpected((*r).error());
  // Runs only after the adoption succeeded. If it fails, the error is returned although the file
  // is already in its new place.
  if (auto f = forget_imported_model(app.state, path); !f) return std::unexpected(f.error());
  return adopted_json(**r);
}

std::expected<nlohmann::ordered_json, std::string> import_image_file(App& app, const std::optional<std::string>& id,
                                                                     const std::optional<std::string>& path,
                                                                     std::stop_token stop) {
  std::string chosen;
  if (path) {
    chosen = *path;
  } else {
    auto picked = run_blocking(app, stop, [&app, stop] {
      return app.dialogs.pick_file("选择画图 / 视频模型文件",
                                   {FileFilter{"模型文件", {"*.[gG][gG][uU][fF]", "*.[sS][aA][fF][eE][tT][eE][nN][sS][oO][rR][sS]"}}},
                                   stop);
    });
    if (!picked) return std::unexpected(picked.error());
    // Closing the dialog without a choice is not an error: the result is a JSON null.
    if (!*picked) return nullptr;
    chosen = **picked;
  }
  Settings s = settings_snapshot(app.state);
  auto r = run_blocking(app, stop, [&]() -> std::expected<Adopted, std::string> {
    const fs::path file(chosen);
    // A picked file is the user's to replace, not one to download again.
    if (auto why = diagnose_model_file(file, path_text(file.filename()), FileOrigin::kImported))
      return std::unexpected(*why);
    // Both checks come before the file is placed, so a refused file leaves nothing in the model
    // folders.
    if (auto why = listed_file_mismatch(file)) return std::unexpected(*why);
    return adopt_image_file(s.models_dir, file, id, PlaceMode::Link);
  });
  if (!r) return std::unexpected(r.error());
  if (!*r) {
    const std::string& e = (*r).error();
    // The path is added after another bar so that the caller can repeat the import with a chosen
    // id and no second dialog.
    if (e.starts_with("UNKNOWN_FAMILY|")) return std::unexpected(e + "|" + chosen);
    return std::unexpected(e);
  }
  return adopted_json(**r);
}

std::vector<std::string> auto_adopt_image_models(App& app, std::stop_token stop) {
  std::vector<std::string> moved;
  Settings s = settings_snapshot(app.state);
  // The scan finishes before the first move, so the moves cannot disturb the directory walk.
  auto found = run_blocking(app, stop, [&] { return scan_library_for_image_models(s); });
  if (!found) return moved;
  for (const auto& p : *found) {
    auto r = run_blocking(app, stop, [&] { return adopt_image_file(s.models_dir, p, std::nullopt, PlaceMode::Move); });
    // A file that cannot be adopted is skipped and the rest are still tried. The returned list
    // names only files that were adopted.
    if (!r || !*r) continue;
    (void)forget_imported_model(app.state, path_text(p));
    // The "local:" prefix is removed for display: "local:x.gguf" is shown as "x.gguf" after the
    // model's name.
    std::string label = (*r)->label;
    while (label.starts_with("local:")) label = label.substr(6);
    moved.push_back((*r)->model->name + " " + label);
  }
  return moved;
}

}  // namespace sx
