// The quantisations of a repository with fit, speed and what is on disk.
#include "hf/repo_quants.hpp"

#include <cmath>
#include <nlohmann/json.hpp>
#include <system_error>

#include "app/app.hpp"
#include "download/lines.hpp"
#include "hf/hf_api.hpp"
#include "fit/fit.hpp"
#include "hardware/hardware_info.hpp"
#include "hf/repo_files.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace sx {

// A guess from the id alone, which quant_rows uses to choose the expert counts. An id ending in
// "30B-A3B" matches through "-a3b" after lower-casing.
bool looks_moe(std::string_view repo) {
  std::string id = to_lower_ascii(repo);
  for (const char* mark : {"-a3b", "-a22b", "-a14b", "moe", "gpt-oss"})
    if (id.find(mark) != std::string::npos) return true;
  return false;
}

// The whole group goes to local_dests at once because a name clash between any two files changes
// where all of them lie.
std::optional<std::string> installed_path(const std::filesystem::path& folder,
                                          const QuantGroup& g) {
  std::vector<std::string> paths;
  for (auto& f : g.files) paths.push_back(f.name);
  auto dests = local_dests(folder, paths);
  if (!dests) return std::nullopt;
  for (std::size_t i = 0; i < g.files.size(); ++i) {
    std::error_code ec;
    auto st = std::filesystem::status((*dests)[i], ec);
    if (ec || !std::filesystem::is_regular_file(st)) return std::nullopt;
    auto size = std::filesystem::file_size((*dests)[i], ec);
    if (ec) return std::nullopt;
    // Sizes must match exactly here, without the tolerance of model_file_looks_complete. A listed
    // size of 0 is unknown, so existence is enough.
    if (g.files[i].size != 0 && size != g.files[i].size) return std::nullopt;
  }
  // Taking the front relies on a group never being empty. For a split model it is the first part
  // by name.
  return path_text(dests->front());
}

nlohmann::ordered_json quant_rows(const Hardware& hw, const std::string& models_dir,
                                  const std::string& repo, const std::vector<RepoFile>& listing) {
  bool moe = looks_moe(repo);
  auto folder = repo_folder(models_dir, repo);
  // Asked for once and applied to every row. Without a factor the estimate is used as it is.
  auto factor = speed_calibration(std::nullopt);
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (auto& g : group_by_quant(listing)) {
    FitInput in;
    in.bytes = g.total;
    // The listing holds names, sizes and digests but nothing about the model's structure, so these
    // values are the same for every repository. Between rows only the byte total differs.
    in.layers = 48;
    in.kv_layers = 0;
    in.kv_heads = 8;
    in.head_dim = 128;
    in.experts = moe ? 128 : 0;
    in.experts_used = moe ? 8 : 0;
    Plan plan = estimate_fit(hw, in, 8192);
    double tps = plan.est_tps;
    if (factor) tps *= *factor;
    nlohmann::ordered_json row;
    row["quant"] = g.label;
    row["bytes"] = g.total;
    auto files = nlohmann::ordered_json::array();
    for (auto& f : g.files) {
      nlohmann::ordered_json fj;
      fj["name"] = f.name;
      fj["size"] = f.size;
      files.push_back(std::move(fj));
    }
    row["files"] = std::move(files);
    row["tier"] = plan.tier;
    row["tier_label"] = plan.tier_label;
    // JSON has no infinity or NaN, so such an estimate is written as null and the key is still
    // present.
    if (std::isfinite(tps)) row["est_tps"] = tps;
    else row["est_tps"] = nullptr;
    if (auto p = installed_path(folder, g)) row["installed_path"] = *p;
    else row["installed_path"] = nullptr;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::expected<nlohmann::ordered_json, std::string> repo_quants(App& app, const std::string& repo) {
  Settings s = settings_snapshot(app.state);
  // Hardware comes before the network steps, so a failure here ends the call without a request.
  auto hw = hardware_info(app, false);
  if (!hw) return std::unexpected(hw.error());
  NetStatus net = pick_hf_endpoint(app.state);
  // This call also rejects a malformed id, so quant_rows only builds a folder path from one that
  // passed the check.
  auto listing = list_repo_files(s, net, repo);
  if (!listing) return std::unexpected(listing.error());
  return quant_rows(*hw, s.models_dir, repo, *listing);
}

}  // namespace sx
