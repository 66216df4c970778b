#pragma once
// The GGUF files of a HuggingFace repository: their quantisation labels, the
// groups a download picks from, the vision projector, and the test whether a
// file already on disk can be reused.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "network/net_status.hpp"

namespace sx {

struct Settings;

struct RepoFile {
  std::string name;  // the repository path as listed, may hold "/"
  std::uint64_t size = 0;
  std::string sha256;  // the listed content digest (lower-case hex); empty when none
  bool operator==(const RepoFile&) const = default;
};

struct QuantGroup {
  std::string label;
  std::vector<RepoFile> files;  // never empty
  std::uint64_t total = 0;
};

// The label a file name carries ("Q4_K_M", "UD-Q4_K_XL", ...), or "其他".
std::string quant_label(std::string_view name);
// Projectors left out; a split model is one group; smallest total first.
std::vector<QuantGroup> group_by_quant(const std::vector<RepoFile>& files);
// The group a quantisation text names: equal ignoring case, else the
// smallest whose label contains it; null when none.
const QuantGroup* choose_group(const std::vector<QuantGroup>& groups, const std::string& quant);
// The repository's vision projector, an F16 one preferred.
std::optional<RepoFile> pick_mmproj(const std::vector<RepoFile>& files);
// A file on disk of about the expected size (0 = unknown) whose head looks
// like a usable model. Blocking; never fails.
bool model_file_looks_complete(const std::filesystem::path& p, std::uint64_t expected);

// A text that may stand as the owner or the name of a repository id.
bool is_repo_id_part(std::string_view s);
// "owner/name" with two parts that pass is_repo_id_part and are neither "."
// nor "..": the only ids that go into addresses and folder names.
bool is_safe_repo_id(std::string_view id);
// What the user is told about an id that fails is_safe_repo_id.
std::string bad_repo_id_text(const std::string& repo);
// The id with each part percent-encoded, for an address.
std::string encode_repo_id(std::string_view id);
// The repository's folder under the models folder (owner__name).
std::filesystem::path repo_folder(const std::string& models_dir, const std::string& repo);

// Where each repository path lands in the repository folder: flat, under
// its last segment; when two would share one name, every file keeps its
// sub-folders.
// An error text when a path cannot be placed safely.
std::expected<std::vector<std::filesystem::path>, std::string> local_dests(
    const std::filesystem::path& folder, const std::vector<std::string>& repo_paths);

// The GGUF files of a repository, in listing order, or the user's text.
std::expected<std::vector<RepoFile>, std::string> list_repo_files(const Settings& s,
                                                                  const NetStatus& net,
                                                                  const std::string& repo);

}  // namespace sx
