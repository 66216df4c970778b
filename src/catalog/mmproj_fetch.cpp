#include "catalog/mmproj_fetch.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <system_error>

#include "app/app.hpp"
#include "catalog/local.hpp"
#include "catalog/names.hpp"
#include "download/progress.hpp"
#include "gguf/diagnose.hpp"
#include "gguf/gguf.hpp"
#include "hf/hf_api.hpp"
#include "hf/repo_files.hpp"
#include "network/net_status.hpp"
#include "util/paths.hpp"

namespace sx {

namespace fs = std::filesystem;

namespace {

// The header read after the download; generous, as the disk may be slow.
constexpr std::chrono::minutes kHeaderLimit{2};

std::expected<std::string, std::string> download_projector(App& app, const fs::path& model,
                                                           const std::string& repo,
                                                           const LineDriverTiming& timing) {
  const Settings s = settings_snapshot(app.state);
  const NetStatus net = download_network_status(app);
  auto listing = list_repo_files(s, net, repo);
  if (!listing) return std::unexpected(listing.error());
  auto mm = pick_mmproj(*listing);
  if (!mm)
    return std::unexpected("NO_MMPROJ|模型仓库 " + repo +
                           " 里没有提供看图组件（mmproj 文件），这个版本只能文字对话。可以换一个带「看图」标签的模型，或者自己找到配套的 mmproj 文件后用「选择看图组件文件」");

  const std::string id = repo + ":" + quant_label(path_text(model.filename()));
  // Only the projector, and beside the model where the pairing looks for
  // it: the model itself is there already, wherever it lies.
  auto dest = local_dests(model.parent_path(), {mm->name});
  if (!dest) return std::unexpected(dest.error());
  // The model's own download may run under the same id.
  auto job = begin_download_job(app.state, id, timing.download.claim_wait);
  if (!job) return std::unexpected(std::string(kDownloadBusyText));
  const CancelFlag& cancel = job->cancel();
  // Checked against the listed digest like the model's own files.
  auto r = download_files_any_line(app, id, {RepoFileTarget{repo, mm->name, mm->size, dest->front(), mm->sha256}},
                                   s, net, cancel, timing);
  if (!r) {
    if (r.error() != "已取消") emit_download_status(app, id, "error", r.error());
    return std::unexpected(r.error());
  }
  return path_text(dest->front());
}

// A copy that is either whole or absent: a broken projector beside the
// model would be paired and make the next start fail.
std::expected<void, std::string> copy_whole(const fs::path& from, const fs::path& to) {
  static std::atomic<unsigned> seq{0};
  fs::path tmp = to;
  tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(seq++);
  std::error_code ec;
  fs::copy_file(from, tmp, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(tmp, to, ec);
  if (ec) {
    std::error_code ignore;
    fs::remove(tmp, ignore);
    return std::unexpected(ec.message());
  }
  return {};
}

}  // namespace

std::expected<std::string, std::string> fetch_mmproj(App& app, const std::string& model_path,
                                                     std::stop_token stop, const LineDriverTiming& timing) {
  const fs::path model = model_path;
  auto repo = repo_from_model_folder(model);
  if (!repo)
    return std::unexpected(std::string(
        "这个模型不是在软件里下载的，软件不知道它来自哪个仓库，请用「选择看图组件文件」"));
  // The id goes into addresses; a folder name that does not make a plain
  // owner/name is no repository we can ask.
  if (!is_safe_repo_id(*repo)) return std::unexpected(bad_repo_id_text(*repo));

  if (auto d = download_projector(app, model, *repo, timing); !d) return std::unexpected(d.error());

  auto job = app.rt.blocking([model]() -> std::expected<std::string, std::string> {
    auto info = read_gguf_header(model);
    if (!info) return std::unexpected(info.error());
    auto found = find_mmproj(model, info->embedding_length);
    if (!found)
      return std::unexpected(std::string("看图组件已下载，但和这个模型对不上（维度不一致），这个模型可能不支持看图"));
    return *found;
  });
  auto r = job.wait(stop, kHeaderLimit);
  if (!r) {
    if (job.failed()) return std::unexpected(job.error_text());
    return std::unexpected(std::string(stop.stop_requested() ? "已取消" : "读取模型超时"));
  }
  return *r;
}

std::optional<std::string> mmproj_file_dialog(App& app, std::stop_token stop) {
  auto chosen = app.dialogs.pick_file("选择看图组件（文件名一般带 mmproj）",
                                      {FileFilter{"GGUF 看图组件", {"*.[gG][gG][uU][fF]"}}}, stop);
  if (!chosen) return std::nullopt;
  return path_text(fs::path(*chosen));
}

std::expected<std::string, std::string> attach_mmproj_file(const fs::path& model, const fs::path& chosen) {
  auto info = read_gguf_header(model);
  if (!info) return std::unexpected(info.error());
  auto widths = gguf_tensor_probe(chosen);
  if (!widths || widths->empty())
    return std::unexpected(std::string("这个文件不是看图组件（mmproj），请选文件名里带 mmproj 的 .gguf 文件"));
  const std::uint32_t width = info->embedding_length;
  if (width != 0 && std::find(widths->begin(), widths->end(), std::uint64_t{width}) == widths->end())
    return std::unexpected(std::string(
        "这个看图组件和当前模型不配套（维度对不上），请选同一个模型系列、同样大小的 mmproj 文件"));
  const fs::path folder = model.parent_path();
  if (folder.empty()) return std::unexpected(std::string("模型路径异常"));

  fs::path place = chosen;
  if (!(same_path(chosen.parent_path(), folder) && is_mmproj_name(chosen))) {
    place = folder / ("mmproj-" + strip_gguf_suffix(model.stem().native()) + ".gguf");
    if (auto c = copy_whole(chosen, place); !c) return std::unexpected("复制看图组件失败：" + c.error());
  }
  auto found = find_mmproj(model, width);
  if (!found) return std::unexpected("已放到 " + path_text(place) + "，但软件没能把它认成这个模型的看图组件");
  return *found;
}

}  // namespace sx
