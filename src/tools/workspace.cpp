/*
 * Turns a path given by a model into a normalised one and tells whether it lies in the work folder
 * and whether it exists. resolve_workspace_path joins the path lexically, then resolves links in
 * both folder and path through canonical_nearest and compares the two with path_within.
 */
#include "tools/workspace.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "util/text.hpp"

namespace sx {

nlohmann::ordered_json resolved_json(const ResolvedPath& r) {
  nlohmann::ordered_json j;
  j["path"] = r.path;
  j["inside"] = r.inside;
  j["exists"] = r.exists;
  return j;
}

std::string normalize_path(std::string_view p) {
  bool absolute = p.starts_with('/');
  std::vector<std::string_view> parts;
  size_t i = 0;
  // The bound includes p.size(); the last component sets i to p.size() + 1, which ends the loop.
  // "a//./b/../c" becomes "a/c".
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    i = j + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      // Lexically: ".." of an empty path or of "/" stays where it is.
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(c);
  }
  std::string out = absolute ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out;
}

std::string workspace_root(std::string_view ws) { return normalize_path(trim_unicode(ws)); }

namespace {

std::string clean_tool_path(std::string_view path) {
  std::string t = trim_unicode(path);
  size_t a = 0, b = t.size();
  while (a < b && t[a] == '"') ++a;
  while (b > a && t[b - 1] == '"') --b;
  t = t.substr(a, b - a);
  // An empty path means the work folder itself.
  return t.empty() ? "." : t;
}

}  // namespace

std::string join_workspace_path(std::string_view ws, std::string_view path) {
  std::string w = workspace_root(ws);
  std::string p = clean_tool_path(path);
  if (p.starts_with('/') || p.starts_with('\\')) return normalize_path(p);
  return normalize_path(w.empty() ? p : w + "/" + p);
}

bool path_within(std::string_view p, std::string_view root) {
  if (root.empty()) return !p.starts_with('/');
  if (root == "/") return p.starts_with('/');
  if (!p.starts_with(root)) return false;
  // The byte after the root must be a slash, so "/a/bc" is not within "/a/b".
  return p.size() == root.size() || p[root.size()] == '/';
}

std::optional<std::string> canonical_nearest(const std::string& p) {
  std::string head = p.empty() ? "." : p;
  std::vector<std::string> rest;
  // Each failed realpath moves the last component of head into rest, which therefore fills back to
  // front. For "/a/x/y" where only "/a" exists, rest holds y, x and the result is the canonical
  // "/a" plus "/x/y". Failure at "/" or "." ends the search.
  for (;;) {
    if (char* r = ::realpath(head.c_str(), nullptr)) {
      std::string out = r;
      ::free(r);
      for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
        if (out != "/") out += '/';
        out += *it;
      }
      return out;
    }
    size_t k = head.rfind('/');
    if (k == std::string::npos) {
      if (head == ".") return std::nullopt;
      rest.push_back(head);
      head = ".";
    } else if (k == 0) {
      if (head == "/") return std::nullopt;
      rest.push_back(head.substr(1));
      head = "/";
    } else {
      rest.push_back(head.substr(k + 1));
      head = head.substr(0, k);
    }
  }
}

ResolvedPath resolve_workspace_path(std::string_view ws, std::string_view path) {
  ResolvedPath r;
  const std::string w = workspace_root(ws);
  const std::string p = join_workspace_path(ws, path);
  r.path = utf8_lossy(p);
  if (!trim_unicode(ws).empty()) {
    auto cw = canonical_nearest(w);
    // Only an existing work folder has a canonical form of its own.
    struct stat st;
    if (cw && ::stat(w.c_str(), &st) != 0) cw.reset();
    auto cp = cw ? canonical_nearest(p) : std::nullopt;
    // With both canonical forms, a link under the folder that leads elsewhere counts as outside;
    // otherwise the lexical paths are compared.
    r.inside = (cw && cp) ? path_within(*cp, *cw) : path_within(p, w);
  }
  struct stat st;
  // Asks about p, not r.path, whose replaced bytes could name another file.
  r.exists = ::stat(p.c_str(), &st) == 0;
  return r;
}

}  // namespace sx
