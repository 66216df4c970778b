// Turning what the user typed or pasted into a repository id.
#include <array>

#include "hf/repo_files.hpp"
#include "hf/search.hpp"
#include "util/text.hpp"

namespace sx {

namespace {

bool eat_prefix(std::string& s, std::string_view p) {
  if (!starts_with(s, p)) return false;
  s.erase(0, p.size());
  return true;
}

// The HuggingFace site, its short host and the public mirror.
constexpr std::array<std::string_view, 3> kModelPageHosts = {"huggingface.co/", "hf.co/",
                                                             "hf-mirror.com/"};

}  // namespace

std::optional<RepoQuery> repo_query(std::string_view query) {
  std::string s = trim_unicode(query);
  while (!s.empty() && s.back() == '/') s.pop_back();
  eat_prefix(s, "https://");
  eat_prefix(s, "http://");
  eat_prefix(s, "www.");
  bool had_host = false;
  for (auto h : kModelPageHosts) {
    if (eat_prefix(s, h)) {
      had_host = true;
      break;
    }
  }
  eat_prefix(s, "models/");
  std::vector<std::string> pieces;
  std::string cur;
  for (char c : s) {
    if (c == '/' || c == '?' || c == '#') {
      if (!cur.empty()) pieces.push_back(std::move(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) pieces.push_back(std::move(cur));
  if (pieces.size() < 2) return std::nullopt;
  if (!had_host && pieces.size() > 2) return std::nullopt;
  RepoQuery q{pieces[0], pieces[1]};
  // "." and ".." would name folders outside the models folder.
  if (!is_safe_repo_id(q.id())) return std::nullopt;
  return q;
}

std::string search_term_for(std::string_view name) {
  std::string s(name);
  while (ends_with(s, "-GGUF")) s.resize(s.size() - 5);
  while (ends_with(s, "-gguf")) s.resize(s.size() - 5);
  return s;
}

}  // namespace sx
