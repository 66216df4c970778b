/*
 * Turns a flat list of repository files into download choices and maps them onto the disk. Names
 * are reduced to quantisation labels, files with one label form a group, and the groups are
 * ordered by total size, an order that choose_group relies on when it takes the first partial
 * match. The id checks guard the text that repo_folder turns into a folder name, and local_dests
 * then places each repository path beneath such a folder. Nothing here keeps state between calls,
 * and the disk is only read.
 */
#include "hf/repo_files.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <system_error>

#include "gguf/diagnose.hpp"
#include "util/text.hpp"

namespace sx {

namespace {

// Bytes outside a to z pass through unchanged, so UTF-8 names survive and the length stays the
// same.
std::string upper_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Longest first, so Q2_K_XL is never read as Q2_K and BF16 never as F16;
// within one length, the order of the usual quantisation table.
constexpr std::array<std::string_view, 38> kQuantLabels = {
    "IQ2_XXS", "IQ3_XXS", "Q2_K_XL", "Q3_K_XL", "Q4_K_XL", "Q5_K_XL", "Q6_K_XL", "Q8_K_XL",
    "IQ2_XS",  "IQ3_XS",  "IQ4_XS",  "IQ4_NL",  "Q2_K_L",  "Q2_K_S",  "Q3_K_S",  "Q3_K_M",
    "Q3_K_L",  "Q4_K_S",  "Q4_K_M",  "Q5_K_S",  "Q5_K_M",  "IQ1_S",   "IQ1_M",   "IQ2_S",
    "IQ2_M",   "IQ3_S",   "IQ3_M",   "MXFP4",   "Q2_K",    "Q4_0",    "Q4_1",    "Q5_0",
    "Q5_1",    "Q6_K",    "Q8_0",    "BF16",    "F16",     "F32"};

bool mentions_mmproj(std::string_view name) {
  return to_lower_ascii(name).find("mmproj") != std::string::npos;
}

}  // namespace

// Only the last path segment counts, so a folder name cannot supply the label.
// "sub/model-ud-q4_k_xl.gguf" becomes "MODEL-UD-Q4_K_XL.GGUF", matches Q4_K_XL and returns
// "UD-Q4_K_XL".
std::string quant_label(std::string_view name) {
  std::string up = upper_ascii(name);
  if (auto slash = up.rfind('/'); slash != std::string::npos) up.erase(0, slash + 1);
  // The first label in table order wins, wherever it stands in the name, so a new entry must go
  // before any shorter label it contains.
  for (auto label : kQuantLabels) {
    if (up.find(label) == std::string::npos) continue;
    std::string ud = "UD-" + std::string(label);
    if (up.find(ud) != std::string::npos) return ud;
    return std::string(label);
  }
  return "其他";
}

std::vector<QuantGroup> group_by_quant(const std::vector<RepoFile>& files) {
  std::vector<QuantGroup> groups;
  for (auto& f : files) {
    if (mentions_mmproj(f.name)) continue;
    std::string label = quant_label(f.name);
    // Groups are created in the order their labels first appear, which later decides between equal
    // totals.
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const QuantGroup& g) { return g.label == label; });
    if (it == groups.end()) {
      groups.push_back(QuantGroup{label, {f}, f.size});
    } else {
      it->files.push_back(f);
      it->total += f.size;
    }
  }
  for (auto& g : groups) {
    if (g.files.size() < 2) continue;
    // A group counts as a split model only if every name holds "-of-". Its total then stays the
    // sum of all parts.
    bool all_parts = std::all_of(g.files.begin(), g.files.end(), [](const RepoFile& f) {
      return f.name.find("-of-") != std::string::npos;
    });
    if (all_parts) {
      // Sorting by name puts the parts in order when their numbers are zero-padded, so the front
      // file is the first part.
      std::sort(g.files.begin(), g.files.end(),
                [](const RepoFile& a, const RepoFile& b) { return a.name < b.name; });
    } else {
      // A whole file beside split parts of the same label: the whole file is
      // the one to fetch.
      auto best = std::min_element(g.files.begin(), g.files.end(),
                                   [](const RepoFile& a, const RepoFile& b) {
                                     // A split part carries extra text: "m-Q4_K_M.gguf" has 13
                                     // characters, "m-Q4_K_M-00001-of-00002.gguf" has 28. The
                                     // shortest name therefore stands for the whole file, and on a
                                     // tie the earlier one is kept.
                                     return a.name.size() < b.name.size();
                                   });
      // The copy is needed because best points into g.files, which the next line replaces.
      RepoFile keep = *best;
      g.files = {keep};
      g.total = keep.size;
    }
  }
  // This has to follow the loop above, which can still lower a total.
  std::stable_sort(groups.begin(), groups.end(),
                   [](const QuantGroup& a, const QuantGroup& b) { return a.total < b.total; });
  return groups;
}

// The result points into groups, so it is valid only while that vector lives unchanged. An empty
// quant is contained in every label and yields the first group.
const QuantGroup* choose_group(const std::vector<QuantGroup>& groups, const std::string& quant) {
  std::string want = upper_ascii(quant);
  // The exact pass goes first because a smaller Q2_K_S group would otherwise answer a request for
  // Q2_K.
  for (auto& g : groups)
    if (upper_ascii(g.label) == want) return &g;
  for (auto& g : groups)
    if (upper_ascii(g.label).find(want) != std::string::npos) return &g;
  return nullptr;
}

// The first projector is only remembered while the search goes on, since a later F16 one must
// still win.
std::optional<RepoFile> pick_mmproj(const std::vector<RepoFile>& files) {
  std::optional<RepoFile> first;
  for (auto& f : files) {
    if (!mentions_mmproj(f.name)) continue;
    if (upper_ascii(f.name).find("F16") != std::string::npos) return f;
    if (!first) first = f;
  }
  return first;
}

bool model_file_looks_complete(const std::filesystem::path& p, std::uint64_t expected) {
  std::error_code ec;
  auto st = std::filesystem::status(p, ec);
  // The status call follows symbolic links, so a link to a regular file passes and a dangling one
  // fails.
  if (ec || !std::filesystem::is_regular_file(st)) return false;
  auto size = std::filesystem::file_size(p, ec);
  if (ec) return false;
  // Nine tenths, rounded down, without overflowing on absurd listed sizes.
  auto floor90 = static_cast<std::uint64_t>(static_cast<unsigned __int128>(expected) * 9 / 10);
  // For an expected size of 1005 the floor is 904: a file of 904 bytes is refused and one of 905
  // passes. A larger file also passes, and an expected size of 0 skips the test.
  if (expected != 0 && size != expected && size <= floor90) return false;
  return !non_gguf_reason(p).has_value();
}

bool is_repo_id_part(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

bool is_safe_repo_id(std::string_view id) {
  // The split is at the first slash. In "a/b/c" the name part is "b/c", which fails because a
  // slash is not an allowed character, so an accepted id has exactly one.
  auto slash = id.find('/');
  if (slash == std::string_view::npos) return false;
  auto owner = id.substr(0, slash), name = id.substr(slash + 1);
  auto ok = [](std::string_view p) { return is_repo_id_part(p) && p != "." && p != ".."; };
  return ok(owner) && ok(name);
}

// No check is made here, so the id must have passed is_safe_repo_id first. The double underscore
// is also what image adoption looks for when it recognises a repository folder.
std::filesystem::path repo_folder(const std::string& models_dir, const std::string& repo) {
  std::string folder;
  for (char c : repo) {
    if (c == '/') folder += "__";
    else folder += c;
  }
  return std::filesystem::path(models_dir) / folder;
}

namespace {

std::string last_segment(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool safe_segment(std::string_view seg) {
  return !seg.empty() && seg != "." && seg != ".." && seg.find('\0') == std::string_view::npos;
}

}  // namespace

std::expected<std::vector<std::filesystem::path>, std::string> local_dests(
    const std::filesystem::path& folder, const std::vector<std::string>& repo_paths) {
  std::set<std::string> flat_names;
  bool clash = false;
  // The first pass only finds out whether two last segments are equal. One clash switches the
  // layout for the whole list, so the answer is needed before any path is built.
  for (auto& p : repo_paths) clash |= !flat_names.insert(last_segment(p)).second;
  std::vector<std::filesystem::path> out;
  std::set<std::filesystem::path> taken;
  for (auto& p : repo_paths) {
    std::filesystem::path dest;
    if (!clash) {
      std::string flat = last_segment(p);
      if (!safe_segment(flat)) return std::unexpected("仓库里的文件路径不安全：" + p);
      dest = folder / flat;
    } else {
      // Two files of one download with the same name: every file keeps its
      // sub-folders, so none overwrites another and the parts of a split
      // model stay side by side.
      dest = folder;
      std::size_t start = 0;
      while (true) {
        auto slash = p.find('/', start);
        std::string seg = p.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // A leading, doubled or trailing slash produces an empty segment and is refused along with
        // "." and "..".
        if (!safe_segment(seg)) return std::unexpected("仓库里的文件路径不安全：" + p);
        dest /= seg;
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
    }
    // Flat names are already known to differ, so this catches a path that is listed twice in the
    // sub-folder layout.
    if (!taken.insert(dest).second) return std::unexpected("仓库里有两个同名文件：" + p);
    out.push_back(std::move(dest));
  }
  return out;
}

}  // namespace sx
