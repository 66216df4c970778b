#pragma once
// Paths a model gives to the Agent's tools, taken relative to the work folder.
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace sx {

struct ResolvedPath {
  std::string path;  // lexically normalised; invalid UTF-8 replaced
  bool inside = false;
  bool exists = false;
};

nlohmann::ordered_json resolved_json(const ResolvedPath& r);

// "." and ".." taken away without looking at the file system.
std::string normalize_path(std::string_view p);

// The work folder as the tools use it: trimmed and normalised.
std::string workspace_root(std::string_view ws);

// The path joined to the work folder (unless absolute) and normalised,
// without the inside test.
std::string join_workspace_path(std::string_view ws, std::string_view path);

ResolvedPath resolve_workspace_path(std::string_view ws, std::string_view path);

// Whether `p` lies in `root` or is it, comparing whole components.
bool path_within(std::string_view p, std::string_view root);

// The canonical form of `p` with links resolved: the nearest existing folder
// above it canonicalised and the missing components appended. Nothing when
// not even that works.
std::optional<std::string> canonical_nearest(const std::string& p);

}  // namespace sx
