/*
 * Lets the user pick LoRA files and copies them into the folder lora_dir chooses. The dialog and
 * the copying each go through run_blocking.
 */
#include "imagegen/loras.hpp"

#include "app/app.hpp"
#include "imagegen/blocking.hpp"
#include "imagegen/lora_dir.hpp"
#include "imagegen/place_file.hpp"
#include "util/text.hpp"

namespace fs = std::filesystem;

namespace sx {

std::expected<std::vector<std::string>, std::string> copy_loras(const fs::path& folder,
                                                                const std::vector<std::string>& chosen) {
  std::vector<std::string> out;
  // Stops at the first failure; files copied before it stay in the folder.
  for (const auto& c : chosen) {
    fs::path src(c);
    if (!src.has_filename()) return std::unexpected("文件名不对");
    fs::path target = folder / src.filename();
    // A file picked from the LoRA folder itself is not copied onto itself, but its name is still
    // reported.
    if (!same_path(src, target))
      if (auto r = place_replacing(src, target, "复制 LoRA 失败：", false); !r) return std::unexpected(r.error());
    out.push_back(utf8_lossy(src.filename().native()));
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> import_lora(App& app, std::stop_token stop) {
  auto picked = run_blocking(app, stop, [&app, stop] {
    return app.dialogs.pick_files("选择 LoRA 文件",
                                  {FileFilter{"LoRA", {"*.[sS][aA][fF][eE][tT][eE][nN][sS][oO][rR][sS]", "*.[gG][gG][uU][fF]",
                                                       "*.[cC][kK][pP][tT]", "*.[pP][tT]"}}},
                                  stop);
  });
  if (!picked) return std::unexpected(picked.error());
  // An empty choice is a success with no names, not an error.
  if (picked->empty()) return std::vector<std::string>{};
  // Read after the dialog closes, so a folder changed meanwhile is respected.
  fs::path folder = lora_dir(settings_snapshot(app.state));
  std::vector<std::string> chosen = *picked;
  auto r = run_blocking(app, stop, [&] { return copy_loras(folder, chosen); });
  if (!r) return std::unexpected(r.error());
  return *r;
}

}  // namespace sx
