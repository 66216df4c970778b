/*
 * Tells model files from vision projectors by name and finds the projector that belongs to a
 * model. The pairing lists the model's folder, keeps the entries with a projector's name and reads
 * the tensor widths from their GGUF headers. A width equal to the model's embedding width settles
 * it; name scores decide among the files whose widths could not be compared. The probe returns
 * nothing, not an empty list, when it learns nothing, and the pairing depends on that difference.
 */
#include "catalog/names.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>

#include "gguf/diagnose.hpp"
#include "gguf/gguf.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace sx {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMaxProbedTensors = 100000;
constexpr std::uint32_t kMaxDims = 8;
constexpr std::size_t kProbeBuffer = 1048576;

std::string name_text(const fs::path& p) { return path_text(p.filename()); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Expects upper-case text that begins right after a separator. "Q4_K_M" passes on Q and a digit
// while "QWEN" does not. The fixed labels must end the text or be followed by "-" or ".", so
// "F16-X" passes and "F160" does not.
bool starts_marker(std::string_view rest) {
  if (rest.starts_with("UD-")) return true;
  if (rest.size() >= 2 && rest[0] == 'Q' && is_digit(rest[1])) return true;
  if (rest.size() >= 3 && rest.starts_with("IQ") && is_digit(rest[2])) return true;
  for (std::string_view m : {"F16", "BF16", "F32", "MXFP4"}) {
    if (rest == m) return true;
    if (rest.size() > m.size() && rest.starts_with(m) && (rest[m.size()] == '-' || rest[m.size()] == '.'))
      return true;
  }
  return false;
}

std::string to_upper_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Expects a lower-case name. "mm.0.weight" counts, but "v.blk.0.attn_proj.weight" does not despite
// its "proj": widths from inside the attention blocks could match a model by chance.
bool is_projection_tensor(std::string_view n) {
  bool hit = n.starts_with("mm.") || n.starts_with("mm_") || n.find(".mm.") != n.npos ||
             n.find(".mm_") != n.npos || n.find("proj") != n.npos || n.starts_with("resampler");
  return hit && n.find("attn") == n.npos && n.find(".blk.") == n.npos;
}

std::expected<std::uint32_t, std::string> read_u32(GgufReader& r) {
  unsigned char b[4];
  if (auto ok = r.read_exact(b, 4); !ok) return std::unexpected(ok.error());
  return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
         std::uint32_t(b[3]) << 24;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The names of a folder's entries in listing order; nothing when it cannot be
// listed. An error part way ends the listing.
std::optional<std::vector<fs::path>> list_folder(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<fs::path> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    out.push_back(it->path());
    if (ec) break;
  }
  return out;
}

}  // namespace

// Purely textual: links and ".." are not resolved. A trailing "/" yields an empty last component,
// which the skipping drops, so "/a/b/" equals "/a/b".
bool same_path(const fs::path& a, const fs::path& b) {
  auto ia = a.begin(), ib = b.begin();
  auto skip = [](fs::path::iterator& i, const fs::path::iterator& end) {
    while (i != end && i->empty()) ++i;
  };
  while (true) {
    skip(ia, a.end());
    skip(ib, b.end());
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (ia->native() != ib->native()) return false;
    ++ia;
    ++ib;
  }
}

bool is_mmproj_name(const fs::path& p) {
  if (!p.has_filename()) return false;
  std::string n = to_lower_ascii(name_text(p));
  return n.ends_with(".gguf") && n.find("mmproj") != std::string::npos;
}

// "m-00002-of-00003.gguf" gives 2 and so true; part 1 gives false and stands for the whole set. A
// name that is not valid UTF-8 is treated as empty and is no split part.
bool split_part_number(const fs::path& p) {
  const std::string raw = p.filename().native();
  std::string_view name = is_valid_utf8(raw) ? std::string_view(raw) : std::string_view();
  std::size_t of = name.rfind("-of-");
  if (of == std::string_view::npos) return false;
  std::size_t dash = name.substr(0, of).rfind('-');
  if (dash == std::string_view::npos) return false;
  auto n = parse_u64(name.substr(dash + 1, of - dash - 1));
  if (!n || *n > 4294967295ull) return false;
  return *n > 1;
}

bool is_model_file_name(const fs::path& p) {
  std::string n = to_lower_ascii(path_text(p));
  return n.size() > 4 && n.ends_with(".gguf") && !is_mmproj_name(p) && !split_part_number(p);
}

// "Qwen3-8B-Q4_K_M-00001-of-00003" first loses the split suffix, then is cut at the first
// separator followed by a marker: "8B-Q4_K_M" is none, "Q4_K_M" is, which leaves "Qwen3-8B".
std::string model_base_name(std::string_view stem) {
  std::string_view s = stem;
  if (auto at = s.find("-0000"); at != s.npos) s = s.substr(0, at);
  if (s.size() >= 2) {
    for (std::size_t i = 0; i + 1 < s.size(); ++i) {
      char c = s[i];
      if (c != '-' && c != '.' && c != '_') continue;
      if (starts_marker(to_upper_ascii(s.substr(i + 1)))) {
        s = s.substr(0, i);
        break;
      }
    }
  }
  return strip_gguf_suffix(s);
}

// Dropping the separators makes "Qwen3-8B" and "qwen3_8b" both "qwen38b"; the dot stays so that
// "2.5" and "25" differ.
std::string match_key(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || is_digit(c) || c == '.') out.push_back(c);
  }
  return out;
}

// With key "qwen38b", "mmproj-Qwen3-8B-F16.gguf" reduces to "qwen38bf16", holds the whole key and
// scores 7. "mmproj-Qwen3-4B.gguf" only shares the start "qwen3" and scores 5.
std::size_t projector_name_score(std::string_view key, const fs::path& candidate) {
  std::string stem = path_text(candidate.stem());
  for (std::size_t at; (at = stem.find("mmproj")) != std::string::npos;) stem.erase(at, 6);
  std::string ck = match_key(stem);
  if (key.empty()) return 0;
  if (ck.find(key) != std::string::npos) return key.size();
  std::size_t n = 0;
  while (n < key.size() && n < ck.size() && key[n] == ck[n]) ++n;
  return n;
}

std::optional<std::vector<std::uint64_t>> gguf_tensor_probe(const fs::path& p) {
  Fd f;
  // Not blocking on open: a FIFO or device under a projector's name must
  // not stall the listing; only regular files are read.
  f.fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (f.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // One buffer per thread, reused by later probes, so the reader must not outlive this call.
  thread_local std::unique_ptr<char[]> buffer(new char[kProbeBuffer]);
  GgufReader r(f.fd, buffer.get(), kProbeBuffer);

  char magic[4];
  if (!r.read_exact(magic, 4) || std::memcmp(magic, "GGUF", 4) != 0) return std::nullopt;
  if (!read_u32(r)) return std::nullopt;
  auto tensors = read_gguf_u64(r);
  if (!tensors) return std::nullopt;
  auto entries = read_gguf_u64(r);
  if (!entries) return std::nullopt;
  // The metadata has no total size up front, so each key and value must be walked to reach the
  // tensor list.
  for (std::uint64_t i = 0; i < *entries; ++i) {
    if (!read_gguf_string(r)) return std::nullopt;
    auto type = read_u32(r);
    if (!type || !read_gguf_value(r, *type)) return std::nullopt;
  }
  if (*tensors == 0) return std::nullopt;

  std::vector<std::uint64_t> widths;
  const std::uint64_t n = std::min(*tensors, kMaxProbedTensors);
  for (std::uint64_t i = 0; i < n; ++i) {
    auto name = read_gguf_string(r);
    if (!name) return std::nullopt;
    std::string lower = to_lower_ascii(*name);
    auto dims = read_u32(r);
    if (!dims) return std::nullopt;
    std::uint64_t d[kMaxDims];
    const std::uint32_t nd = std::min(*dims, kMaxDims);
    for (std::uint32_t k = 0; k < nd; ++k) {
      auto v = read_gguf_u64(r);
      if (!v) return std::nullopt;
      d[k] = *v;
    }
    // The type (4 bytes) and data offset (8 bytes) that end a tensor entry; reading past them
    // lands on the next name.
    char tail[12];
    if (!r.read_exact(tail, sizeof tail)) return std::nullopt;
    if (is_projection_tensor(lower)) widths.insert(widths.end(), d, d + nd);
  }
  if (widths.empty()) return std::nullopt;
  return widths;
}

std::optional<std::string> find_mmproj(const fs::path& model, std::uint32_t embedding) {
  if (!model.has_filename() || !model.has_parent_path()) return std::nullopt;
  const fs::path dir = model.parent_path();
  auto listing = list_folder(dir);
  if (!listing) return std::nullopt;
  std::vector<fs::path> candidates;
  for (auto& e : *listing)
    if (is_mmproj_name(e)) candidates.push_back(e);
  if (candidates.empty()) return std::nullopt;

  const std::string key = match_key(model_base_name(path_text(model.stem())));
  std::vector<std::pair<fs::path, std::size_t>> matched, unverified;
  for (auto& c : candidates) {
    std::optional<std::vector<std::uint64_t>> widths;
    if (embedding != 0) widths = gguf_tensor_probe(c);
    // A file that gave widths but lacks the model's is dropped for good, however well its name
    // fits. Files that gave none, and all files when the embedding width is 0, are left to the
    // name score.
    if (widths) {
      if (std::find(widths->begin(), widths->end(), std::uint64_t{embedding}) != widths->end())
        matched.emplace_back(c, projector_name_score(key, c));
    } else {
      unverified.emplace_back(c, projector_name_score(key, c));
    }
  }
  // The highest score; the later one in listing order on a tie.
  auto best = [](const std::vector<std::pair<fs::path, std::size_t>>& v) -> std::optional<std::string> {
    const std::pair<fs::path, std::size_t>* b = nullptr;
    for (auto& e : v)
      if (!b || e.second >= b->second) b = &e;
    if (!b) return std::nullopt;
    return path_text(b->first);
  };
  if (!matched.empty()) return best(matched);

  std::size_t models = 0;
  if (auto again = list_folder(dir))
    for (auto& e : *again) models += is_model_file_name(e) ? 1 : 0;
  // One model and one projector alone in a folder are paired under any name. A failed second
  // listing leaves the count at 0 and so rules this out.
  const bool lone_pair = models == 1 && candidates.size() == 1;
  // More than 5 characters must agree: the "qwen3" shared by "Qwen3-8B" and "Qwen3-4B" scores 5
  // and is not enough by itself.
  std::erase_if(unverified, [&](auto& e) { return !(e.second > 5 || lone_pair); });
  return best(unverified);
}

}  // namespace sx
