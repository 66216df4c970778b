#pragma once
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace sx {

// What the rest of the program needs to know of a GGUF model file, taken from
// its key/value header alone.
struct GgufInfo {
  std::string arch;
  std::string name;
  std::uint32_t block_count = 0;
  std::uint32_t expert_count = 0;
  std::uint32_t expert_used_count = 0;
  std::uint32_t context_length = 0;
  std::uint32_t embedding_length = 0;
  std::uint32_t head_count = 0;
  std::uint32_t head_count_kv = 0;
  std::uint32_t key_length = 0;
  std::uint32_t full_attention_interval = 0;
  std::uint32_t nextn_layers = 0;
  std::string file_type;
  std::uint64_t total_bytes = 0;
  std::vector<std::string> files;
  bool is_mmproj = false;
  bool is_diffusion = false;
  // The tensors this file holds, and how many files its split set has (0
  // when it is no part of one): the first part of a set may hold none.
  std::uint64_t tensor_count = 0;
  std::uint32_t split_count = 0;
  bool operator==(const GgufInfo&) const = default;
};

// The JSON object of a GgufInfo, keys in field order.
nlohmann::ordered_json gguf_info_json(const GgufInfo& info);

// Reads the header of a model file (for a split set, normally its first part).
// The error is a text for the user. Blocking file work: call on the blocking pool.
std::expected<GgufInfo, std::string> read_gguf_header(const std::filesystem::path& path);

// ---- The pieces of the reader, for callers that walk a header themselves ----

// Error texts of the reader that callers may want to recognise.
inline constexpr const char* kGgufEofText = "文件意外结束";
inline constexpr const char* kGgufDamagedText = "文件损坏";
inline constexpr const char* kGgufTruncatedText = "文件不完整";

// Longest string value read into memory, and how deep arrays may nest.
inline constexpr std::uint64_t kGgufMaxString = 64ull * 1024 * 1024;
inline constexpr std::size_t kGgufMaxArrayDepth = 64;

// A buffered reader over an open file descriptor it does not own. Reads go
// through one 1 MiB buffer; skips move past bytes without copying them, and
// on a regular file a skip past the end fails at once instead of reading to
// the end first.
class GgufReader {
 public:
  // Without a buffer of its own, the reader borrows the calling thread's.
  explicit GgufReader(int fd, std::size_t buffer_size = 1048576);
  GgufReader(int fd, char* buffer, std::size_t buffer_size);
  // Exactly n bytes, or the end-of-file text, or the system's read error.
  std::expected<void, std::string> read_exact(void* dst, std::size_t n);
  // Moves n bytes on; kGgufTruncatedText when the file ends first.
  std::expected<void, std::string> skip(std::uint64_t n);
  // Bytes between the read position and the end of a regular file.
  std::optional<std::uint64_t> remaining() const;
  // A view of the next n bytes when the buffer already holds them.
  std::optional<std::string_view> peek(std::size_t n) const;
  void consume(std::size_t n) { pos_ += n; }
  // Skips up to `max` GGUF strings (length, then bytes) that lie whole in the
  // buffer; returns how many. The rest is left to the careful path.
  std::uint64_t skip_buffered_strings(std::uint64_t max);

 private:
  std::expected<std::size_t, std::string> fill();
  void find_size();
  int fd_;
  std::size_t cap_;
  std::unique_ptr<char[]> own_;
  char* buf_;
  std::size_t pos_ = 0, len_ = 0;
  std::uint64_t file_off_ = 0;  // file offset of the end of the buffered bytes
  std::optional<std::uint64_t> size_;
};

// One header value: skipped (floats and arrays), an integer or a text.
using GgufValue = std::variant<std::monostate, std::uint64_t, std::string>;
// Integer and text entries in file order; duplicates kept, lookups take the first.
using GgufTable = std::vector<std::pair<std::string, GgufValue>>;

std::expected<std::uint64_t, std::string> read_gguf_u64(GgufReader& r);
std::expected<std::string, std::string> read_gguf_string(GgufReader& r);
std::expected<GgufValue, std::string> read_gguf_value(GgufReader& r, std::uint32_t type);
std::expected<void, std::string> skip_gguf_bytes(GgufReader& r, std::uint64_t n);

std::optional<std::string> gguf_text_key(const GgufTable& t, std::string_view key);
// The integer of "<arch>.<name>", low 32 bits; 0 when absent or not an integer.
std::uint32_t gguf_arch_u32(const GgufTable& t, std::string_view arch, std::string_view name);
// The quantisation name of "general.file_type", or "未知".
std::string file_type_name(const GgufTable& t);
bool name_mentions_mmproj(std::string_view file_name);
bool is_diffusion_arch(std::string_view arch);

}  // namespace sx
