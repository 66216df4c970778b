// Listing a repository's GGUF files through the HuggingFace API.
#include <nlohmann/json.hpp>

#include "app/settings.hpp"
#include "download/lines.hpp"
#include "hf/hf_api.hpp"
#include "hf/repo_files.hpp"
#include "util/text.hpp"

namespace sx {

// The two parts are encoded separately so that the slash between them stays a path separator in
// the address. An id without a slash is encoded as a single part.
std::string encode_repo_id(std::string_view id) {
  auto slash = id.find('/');
  if (slash == std::string_view::npos) return encode_path_segment(id);
  return encode_path_segment(id.substr(0, slash)) + "/" + encode_path_segment(id.substr(slash + 1));
}

std::string bad_repo_id_text(const std::string& repo) {
  return "仓库名不对：" + repo + "（应为 作者/模型名）";
}

std::expected<std::vector<RepoFile>, std::string> list_repo_files(const Settings& s,
                                                                  const NetStatus& net,
                                                                  const std::string& repo) {
  // The check runs before any request because the id becomes part of the address.
  if (!is_safe_repo_id(repo)) return std::unexpected(bad_repo_id_text(repo));
  auto r = hf_api_get(s, net, "models/" + encode_repo_id(repo) + "?blobs=true");
  if (!r) return std::unexpected(r.error());
  long status = r->head.status;
  // These two statuses come before the general range test so that the user hears about the licence
  // and the token instead of a bare HTTP number.
  if (status == 401 || status == 403)
    return std::unexpected(
        "这个仓库需要授权：请先在 HuggingFace 网页上同意模型协议，并在设置里填写 HF 令牌");
  if (status == 404) return std::unexpected("找不到仓库 " + repo);
  if (status < 200 || status > 299)
    return std::unexpected("获取文件列表失败：HTTP " + std::to_string(status));
  auto info = parse_repo_siblings(*r);
  if (!info) return std::unexpected("解析文件列表失败：" + info.error());
  std::vector<RepoFile> out;
  for (auto& sib : info->siblings) {
    if (!ends_with(to_lower_ascii(sib.rfilename), ".gguf")) continue;
    // An LFS entry's size wins over the plain one. With neither, 0 is stored, which later size
    // checks take as unknown.
    std::uint64_t size = sib.lfs ? sib.lfs->size : sib.size.value_or(0);
    out.push_back(RepoFile{sib.rfilename, size, sib.lfs ? sib.lfs->sha256 : std::string()});
  }
  return out;
}

}  // namespace sx
