/*
 * Judges from a file's size and first 512 bytes whether it can be a model, and otherwise picks the
 * reason and the advice to show. The content tests run from specific to general, so each one
 * relies on those before it having failed. The remaining functions work from file names or an
 * already parsed header, and split_parts derives the names of a whole set without touching the
 * disk.
 */
#include "gguf/diagnose.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "gguf/gguf.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace sx {
namespace fs = std::filesystem;

namespace {

constexpr const char* kHint = "请到模型页重新点「下载」，损坏的文件会自动删掉重下";
constexpr const char* kImportHint = "请选择 .gguf 格式的模型文件";
// A .safetensors file is a format picture models take: what fails is the
// file itself, not its kind.
constexpr const char* kImportAgainHint = "请重新下载这个文件，下载完整后再导入";
constexpr const char* kNotSafetensors = "不是有效的 safetensors 模型文件，可能已损坏";
constexpr const char* kFetchHint = "已删掉，会从头重新下载";
constexpr const char* kNotModel = "不是 GGUF 模型文件";
constexpr const char* kWebPage = "下载到的是一个网页（下载线路被拦截或出错），不是模型文件";
constexpr const char* kLfsPointer = "下载到的只是 Git LFS 指针（一小段文字），不是真正的模型文件";
constexpr const char* kZeros = "文件开头全是空白，没下载完整或已损坏";
constexpr const char* kEmpty = "文件是空的";
constexpr const char* kOther = "不是 GGUF 格式的文件，可能已损坏，或者是其他软件专用的格式";

constexpr std::size_t kHeadBytes = 512;
constexpr std::uint64_t kMinGguf = 1048576;
// The version line every Git LFS pointer starts with; only its first 23
// characters are compared.
constexpr std::string_view kLfsVersion = "version https://git-lfs";

// Closes the descriptor on every return path; -1 means there is nothing to close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

bool looks_like_safetensors(const std::string& display_name, const unsigned char* b,
                            std::size_t n, std::uint64_t size) {
  // Nine bytes are needed: an 8-byte little-endian header length and the opening brace of the JSON
  // after it.
  if (!to_lower_ascii(display_name).ends_with(".safetensors") || n < 9) return false;
  std::uint64_t header_len = 0;
  for (int i = 7; i >= 0; --i) header_len = (header_len << 8) | b[i];
  // The length must be non-zero and below the file size. Bytes 40 01 followed by six zeros give
  // 320, which passes in any file larger than 320 bytes.
  return header_len != 0 && header_len < size && b[8] == '{';
}

}  // namespace

std::optional<std::string> diagnose_model_file(const fs::path& p,
                                               const std::string& display_name,
                                               FileOrigin origin) {
  const bool imported = origin == FileOrigin::kImported;
  const bool safetensors_name = to_lower_ascii(display_name).ends_with(".safetensors");
  const char* hint = imported ? (safetensors_name ? kImportAgainHint : kImportHint)
                     : origin == FileOrigin::kFetching ? kFetchHint
                                                        : kHint;
  Fd f;
  f.fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return "打不开 " + display_name + "：" + errno_text(errno);

  std::uint64_t size = 0;
  struct stat st {};
  // If fstat fails, size stays 0, and the tests below then treat the file as too small or empty.
  if (::fstat(f.fd, &st) == 0 && st.st_size > 0) size = static_cast<std::uint64_t>(st.st_size);

  unsigned char buf[kHeadBytes];
  ssize_t got;
  do {
    got = ::read(f.fd, buf, sizeof buf);
  } while (got < 0 && errno == EINTR);
  // A failed read counts as no bytes, leaving the choice of reason to the size.
  std::size_t n = got > 0 ? static_cast<std::size_t>(got) : 0;

  if (n >= 4 && std::memcmp(buf, "GGUF", 4) == 0) {
    // The right magic is not enough: below 1048576 bytes the file is reported as incomplete, and
    // exactly that size passes.
    if (size >= kMinGguf) return std::nullopt;
    return display_name + " 只有 " + std::to_string(size) + " 字节，文件没下载完整。" + hint;
  }
  if (looks_like_safetensors(display_name, buf, n, size)) return std::nullopt;

  // Invalid bytes are replaced before the text searches, and lower-casing lets "<!DOCTYPE" and
  // "<HTML" match as well.
  std::string head = to_lower_ascii(
      utf8_lossy(std::string_view(reinterpret_cast<const char*>(buf), n)));
  const char* reason;
  if (trim_unicode(head).starts_with("<") || head.find("<html") != std::string::npos ||
      head.find("<!doctype") != std::string::npos) {
    reason = kWebPage;
  } else if (head.size() >= kLfsVersion.size() && head.starts_with(kLfsVersion)) {
    // all_of is true for an empty range, so without n > 0 an empty file would be reported as blank
    // instead of empty.
    reason = kLfsPointer;
  } else if (n > 0 && std::all_of(buf, buf + n, [](unsigned char c) { return c == 0; })) {
    reason = kZeros;
  } else if (size == 0) {
    reason = kEmpty;
  } else {
    reason = !imported ? kOther : safetensors_name ? kNotSafetensors : kNotModel;
  }
  return display_name + "：" + reason + "。" + hint;
}

std::string truncated_gguf_text(const fs::path& p) {
  return path_text(p.filename()) + "：文件意外结束，没下载完整。" + kHint;
}

std::optional<std::string> no_weights_text(const fs::path& p, const GgufInfo& info) {
  if (info.tensor_count != 0 || info.split_count > 1 || info.is_diffusion) return std::nullopt;
  return path_text(p.filename()) + "：文件里没有模型权重（只有词表等设置），不是可以运行的模型";
}

std::optional<std::string> non_gguf_reason(const fs::path& p) {
  return diagnose_model_file(p, path_text(p.filename()));
}

// Takes the name apart around its last "-of-" and rebuilds it for each number.
// "m-00002-of-00003.gguf" has prefix "m", count text "00003" and suffix ".gguf", giving
// m-00001-of-00003.gguf to m-00003-of-00003.gguf. Nothing checks that those files exist.
std::vector<fs::path> split_parts(const fs::path& p) {
  const std::string raw = p.filename().native();
  // A name that is not valid UTF-8 becomes an empty view, finds no "-of-" and so comes back as a
  // single path.
  std::string_view name = is_valid_utf8(raw) ? std::string_view(raw) : std::string_view();

  std::size_t of = name.rfind("-of-");
  if (of == std::string_view::npos) return {p};
  std::size_t digits_at = of + 4, digits_end = digits_at;
  while (digits_end < name.size() && name[digits_end] >= '0' && name[digits_end] <= '9')
    ++digits_end;
  std::string_view count_text = name.substr(digits_at, digits_end - digits_at);
  std::uint64_t total = 0;
  auto [ptr, ec] = std::from_chars(count_text.data(), count_text.data() + count_text.size(), total);
  // from_chars reports a count too large for 64 bits through ec. The limit has to be tested before
  // total sizes the reserve and the loop.
  if (count_text.empty() || ec != std::errc() || total > kMaxSplitParts) return {p};
  // With "-of-" at position 0, of - 1 would wrap round and search the whole name.
  std::size_t dash = of == 0 ? std::string_view::npos : name.rfind('-', of - 1);
  if (dash == std::string_view::npos) return {p};

  std::string_view prefix = name.substr(0, dash);
  std::string_view suffix = name.substr(digits_end);
  fs::path folder = p.parent_path();
  if (folder.empty()) folder = ".";

  std::vector<fs::path> parts;
  parts.reserve(total);
  for (std::uint64_t i = 1; i <= total; ++i) {
    std::string num = std::to_string(i);
    // The zero padding copies the width of the count text. i never exceeds total, so it never has
    // more digits than that.
    if (num.size() < count_text.size()) num.insert(0, count_text.size() - num.size(), '0');
    std::string file;
    file.reserve(name.size() + num.size());
    file.append(prefix).append("-").append(num).append("-of-").append(count_text).append(suffix);
    parts.push_back(folder / file);
  }
  return parts;
}

std::string strip_gguf_suffix(std::string_view s) {
  // Each ending is tried once in this order, so stacked ones can both go: "X-gguf-GGUF" becomes
  // "X". A lower-case ".gguf" is left in place.
  for (std::string_view suf : {"-GGUF", "_GGUF", "-gguf", ".GGUF", "-Gguf"})
    if (s.ends_with(suf)) s.remove_suffix(suf.size());
  return std::string(s);
}

}  // namespace sx
