// Fetching one quantisation of a HuggingFace repository into the models folder.
#include "hf/download_job.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "download/lines.hpp"
#include "hf/hf_api.hpp"
#include "download/progress.hpp"
#include "hf/repo_files.hpp"
#include "util/paths.hpp"

namespace sx {

std::expected<std::vector<RepoFileTarget>, std::string> plan_targets(
    const std::vector<RepoFile>& listing, const std::string& models_dir, const std::string& repo,
    const std::string& quant, bool vision) {
  auto groups = group_by_quant(listing);
  const QuantGroup* g = choose_group(groups, quant);
  if (!g) return std::unexpected("这个仓库里没有 " + quant + " 量化的文件");
  std::vector<RepoFile> files = g->files;
  if (vision) {
    if (auto mm = pick_mmproj(listing)) files.push_back(*mm);
  }
  // A listing that names one file twice fetches it once.
  std::vector<RepoFile> unique;
  for (auto& f : files)
    if (std::none_of(unique.begin(), unique.end(), [&](auto& u) { return u.name == f.name; }))
      unique.push_back(f);
  std::vector<std::string> paths;
  for (auto& f : unique) paths.push_back(f.name);
  auto dests = local_dests(repo_folder(models_dir, repo), paths);
  if (!dests) return std::unexpected(dests.error());
  std::vector<RepoFileTarget> targets;
  for (std::size_t i = 0; i < unique.size(); ++i)
    targets.push_back(RepoFileTarget{repo, unique[i].name, unique[i].size, (*dests)[i], unique[i].sha256});
  return targets;
}

std::expected<std::string, std::string> download_job(App& app, const std::string& repo,
                                                     const std::string& quant, bool vision,
                                                     const LineDriverTiming& timing) {
  std::string id = repo + ":" + quant;
  Settings s = settings_snapshot(app.state);
  // A second start of an id that is downloading is refused before it
  // touches anything of the running job: its flag (the pause button) and
  // the record the page shows stay that job's.
  auto job = begin_download_job(app.state, id, timing.download.claim_wait);
  if (!job) return std::unexpected(std::string(kDownloadBusyText));
  const CancelFlag& cancel = job->cancel();
  NetStatus net = download_network_status(app);
  auto run = [&]() -> std::expected<std::string, std::string> {
    auto listing = list_repo_files(s, net, repo);
    if (!listing) return std::unexpected(listing.error());
    auto targets = plan_targets(*listing, s.models_dir, repo, quant, vision);
    if (!targets) return std::unexpected(targets.error());
    std::string main = path_text(targets->front().dest);
    auto r = download_files_any_line(app, id, *targets, s, net, cancel, timing);
    if (!r) return std::unexpected(r.error());
    return main;
  };
  auto r = run();
  if (!r && r.error() != "已取消") emit_download_status(app, id, "error", r.error());
  return r;
}

}  // namespace sx
