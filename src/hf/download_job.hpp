#pragma once
// The model download job: one quantisation of a repository (every part of a
// split model, and the vision projector when asked) into the models folder.
#include <expected>
#include <string>
#include <vector>

#include "download/lines.hpp"
#include "hf/hf_api.hpp"
#include "hf/repo_files.hpp"

namespace sx {

struct App;

// The files to fetch and where they land, main file first.
std::expected<std::vector<RepoFileTarget>, std::string> plan_targets(
    const std::vector<RepoFile>& listing, const std::string& models_dir, const std::string& repo,
    const std::string& quant, bool vision);

// The main file's path, or the user's text ("已取消" after a pause).
std::expected<std::string, std::string> download_job(App& app, const std::string& repo,
                                                     const std::string& quant, bool vision,
                                                     const LineDriverTiming& timing = {});

}  // namespace sx
