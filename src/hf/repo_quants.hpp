#pragma once
// The rows of a repository's quantisations for the search tab.
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hardware/hardware.hpp"
#include "hf/repo_files.hpp"

namespace sx {

struct App;

// Ids that suggest a mixture-of-experts model.
bool looks_moe(std::string_view repo);
// The group's main file when every file lies in the folder at its listed size.
std::optional<std::string> installed_path(const std::filesystem::path& folder, const QuantGroup& g);
nlohmann::ordered_json quant_rows(const Hardware& hw, const std::string& models_dir,
                                  const std::string& repo, const std::vector<RepoFile>& listing);
std::expected<nlohmann::ordered_json, std::string> repo_quants(App& app, const std::string& repo);

}  // namespace sx
