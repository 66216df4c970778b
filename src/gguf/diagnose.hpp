#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sx {

struct GgufInfo;

// Where a model file came from, for the advice on mending it: a download is
// fetched again, a file the user imported is the user's to replace, and a
// download still running deletes what it got and fetches it again itself.
enum class FileOrigin { kDownloaded, kImported, kFetching };

// Why a file meant to be a model cannot be used, in words for the user; or
// nothing when it looks usable. Blocking file work: call on the blocking pool.
std::optional<std::string> diagnose_model_file(const std::filesystem::path& p,
                                               const std::string& display_name,
                                               FileOrigin origin = FileOrigin::kDownloaded);
// The text for a GGUF file that ends inside its header: named, said to be
// incomplete, with the hint to download it again.
std::string truncated_gguf_text(const std::filesystem::path& p);
// A GGUF that holds no tensors (the vocabulary-only files of the engine's
// own tests) has nothing to run: the text says so, named. Nothing for a
// file with tensors, for the first part of a split set (the others may hold
// them all) and for image models, which their own engine judges.
std::optional<std::string> no_weights_text(const std::filesystem::path& p, const GgufInfo& info);
// diagnose_model_file with the path's file name as the display name.
std::optional<std::string> non_gguf_reason(const std::filesystem::path& p);
// The most parts a split-set name may claim. Real sets have a few dozen (at
// most some hundreds); a name claiming more is taken as a plain file name, so
// a hostile name cannot make the part list enormous.
inline constexpr std::uint64_t kMaxSplitParts = 9999;

// Every part of a split set, in part order; the path alone otherwise.
std::vector<std::filesystem::path> split_parts(const std::filesystem::path& p);
// A repository or folder name without its "-GGUF" ending.
std::string strip_gguf_suffix(std::string_view s);

}  // namespace sx
