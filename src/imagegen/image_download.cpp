/*
 * Works out which files a quantisation still lacks and fetches them as one job. The order matters:
 * the job is claimed before the target list is built, and the list is checked against the
 * repositories, where the model calls for it, before the first transfer starts. Main and
 * high-noise files go to the model's own folder, parts to the shared one.
 */
#include "imagegen/image_download.hpp"

#include <map>

#include "app/app.hpp"
#include "download/progress.hpp"
#include "hf/hf_api.hpp"
#include "hf/repo_files.hpp"
#include "imagegen/comfy_index.hpp"
#include "imagegen/model_files.hpp"

namespace sx {

namespace {

// What a listing says of one file.
struct Listed {
  // 0 when the listing gives no size.
  std::uint64_t size = 0;
  std::string sha256;  // empty when not listed
};
using RepoListing = std::map<std::string, Listed>;  // by path

// Every transfer must be in its repository's listing; a listed size replaces
// the expected one, and a listed digest is what the finished file is
// checked against. Each repository is asked once.
std::expected<void, std::string> check_listings(const Settings& s, const NetStatus& net,
                                                std::vector<RepoFileTarget>& targets) {
  // Lives for one call only, so several files of one repository cost one request while the next
  // download sees a fresh listing.
  std::map<std::string, RepoListing> cache;
  for (auto& t : targets) {
    auto it = cache.find(t.repo);
    if (it == cache.end()) {
      auto resp = hf_api_get(s, net, "models/" + encode_repo_id(t.repo) + "?blobs=true");
      if (!resp) return std::unexpected(resp.error());
      if (resp->head.status < 200 || resp->head.status > 299)
        return std::unexpected("获取 " + t.repo + " 的文件列表失败：HTTP " + std::to_string(resp->head.status));
      auto info = parse_repo_siblings(*resp);
      if (!info) return std::unexpected("解析文件列表失败：" + info.error());
      RepoListing files;
      // LFS entries carry a size and a digest. Other files have at most a size, so they end up
      // without a digest to check.
      for (const auto& sib : info->siblings)
        files[sib.rfilename] = sib.lfs ? Listed{sib.lfs->size, sib.lfs->sha256} : Listed{sib.size.value_or(0), {}};
      it = cache.emplace(t.repo, std::move(files)).first;
    }
    auto f = it->second.find(t.path);
    if (f == it->second.end())
      return std::unexpected("HuggingFace 上的 " + t.repo + " 里找不到 " + t.path + "，可能作者改了文件名，请更新软件后再试");
    // A listed size of 0 means unknown and leaves the expected size as it was.
    if (f->second.size > 0) t.size = f->second.size;
    t.sha256 = f->second.sha256;
  }
  return {};
}

}  // namespace

std::expected<void, std::string> download_image_model(App& app, const std::string& id, const std::string& quant,
                                                      const LineDriverTiming& timing) {
  const ImageModelSpec* m = find_image_model(id);
  if (!m) return std::unexpected("找不到这个画图模型");
  Settings s = settings_snapshot(app.state);
  auto q = find_quant(s, *m, quant);
  if (!q) return std::unexpected("找不到这个量化版本");
  // Built from the label find_quant returned, not from the caller's text, so requests that differ
  // only in letter case share one job id.
  std::string pid = "img:" + m->id + ":" + q->label;
  auto job = begin_download_job(app.state, pid, timing.download.claim_wait);
  if (!job) return std::unexpected(std::string(kDownloadBusyText));
  const CancelFlag& cancel = job->cancel();
  NetStatus net = download_network_status(app);

  std::vector<RepoFileTarget> targets;
  // A local quantisation names a file the user brought, so there is no repository to fetch its
  // main file from; its parts are still handled below.
  if (!q->label.starts_with("local:")) {
    auto own = model_file_path(s.models_dir, m->id, q->file);
    // The paths are equal when the own file exists and also when no copy exists at all. Only a
    // ComfyUI copy standing in for it keeps the file off the list.
    if (resolve_model_file(s, m->id, q->file) == own) targets.push_back({m->repo, q->file, q->size, own});
  }
  if (auto own = high_noise_file_path(s.models_dir, m->id, q->high_noise_file)) {
    if (*resolve_high_noise_file(s, m->id, q->high_noise_file) == *own)
      targets.push_back({m->repo, q->high_noise_file, q->high_noise_size, *own});
  }
  for (const auto& p : m->parts) {
    auto shared = shared_part_path(s.models_dir, p.file);
    // Unlike the main file, a part is tested for completeness, so a partial shared copy is listed
    // again unless ComfyUI has the part.
    if (model_file_looks_complete(shared, p.size)) continue;
    if (find_part_in_comfy(s.comfy_dir, p.file)) continue;
    targets.push_back({p.repo, p.file, p.size, shared});
  }
  if (!m->files_verified) {
    if (auto r = check_listings(s, net, targets); !r) {
      emit_download_status(app, pid, "reset", "");
      return r;
    }
  }
  auto r = download_files_any_line(app, pid, targets, s, net, cancel, timing);
  // Cancelling is recognised by its text alone, so this string must match the one the download
  // returns; otherwise a cancelled job would be shown as an error.
  if (!r && r.error() != "已取消") emit_download_status(app, pid, "error", r.error());
  return r;
}

}  // namespace sx
