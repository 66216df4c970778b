/*
 * Reads the header of a GGUF file as a forward stream and condenses it into a GgufInfo. GgufReader
 * buffers the descriptor, the read and skip functions decode one item at a time from it, and
 * read_header keeps only the few entries it needs before looking the facts up. The reader's
 * position is the only guide to where the next item starts, so each value must be consumed in full
 * even when it is not wanted. Failures travel upwards as text in std::expected, and
 * read_gguf_header rewords the two that mean the file ended early.
 */
#include "gguf/gguf.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "gguf/diagnose.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace sx {
namespace fs = std::filesystem;

namespace {

// Lengths from 2^63 up do not fit a signed 64-bit file offset, so they are refused before any
// seek.
constexpr std::uint64_t kSkipLimit = 1ull << 63;
constexpr std::size_t kBufferSize = 1048576;

// Indexed by "general.file_type"; empty slots are numbers llama.cpp retired.
constexpr std::array<std::string_view, 39> kFileTypes = {
    "F32",    "F16",     "Q4_0",   "Q4_1",   "",       "",      "",       "Q8_0",
    "Q5_0",   "Q5_1",    "Q2_K",   "Q3_K_S", "Q3_K_M", "Q3_K_L", "Q4_K_S", "Q4_K_M",
    "Q5_K_S", "Q5_K_M",  "Q6_K",   "IQ2_XXS", "IQ2_XS", "Q2_K_S", "IQ3_XS", "IQ3_XXS",
    "IQ1_S",  "IQ4_NL",  "IQ3_S",  "IQ3_M",  "IQ2_S",  "IQ2_M",  "IQ4_XS", "IQ1_M",
    "BF16",   "",        "",       "",       "TQ1_0",  "TQ2_0", "MXFP4"};

constexpr std::string_view kDiffusionArchs[] = {
    "",       "sd1",    "sd2",     "sd3",     "ltx",     "wan",     "dit",        "flux",
    "sdxl",   "aura",   "ltxv",    "unet",    "ltxav",   "hyvid",   "mmdit",      "cosmos",
    "chroma", "lumina2", "hidream", "z_image", "lingbot", "qwen_image", "minimax_h3",
    "hunyuan_video"};

// Byte width of a fixed-size value type; 0 for strings, arrays and unknown types.
constexpr std::uint64_t fixed_size(std::uint32_t type) {
  switch (type) {
    case 0: case 1: case 7: return 1;
    case 2: case 3: return 2;
    case 4: case 5: case 6: return 4;
    case 10: case 11: case 12: return 8;
    default: return 0;
  }
}

std::string unknown_type(std::uint32_t type) {
  return "未知的 GGUF 值类型 " + std::to_string(type);
}

std::expected<std::uint32_t, std::string> read_u32(GgufReader& r) {
  unsigned char b[4];
  if (auto ok = r.read_exact(b, 4); !ok) return std::unexpected(ok.error());
  // Assembled by shifts, so the result does not depend on the byte order of the machine.
  return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
         std::uint32_t(b[3]) << 24;
}

std::uint64_t load_le64(const void* p) {
  std::uint64_t v;
  // The source may sit at any address in the read buffer; memcpy avoids an unaligned load.
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

std::uint64_t le_bytes(const unsigned char* b, std::size_t n) {
  std::uint64_t v = 0;
  // Runs from the last byte to the first, because the last is the most significant: bytes 34 12
  // with n 2 give 0x1234.
  for (std::size_t i = n; i-- > 0;) v = (v << 8) | b[i];
  return v;
}

// Skips one array value (its element type and count come next in the file).
// Arrays of arrays are walked with an explicit stack of bounded depth, so a
// hostile file cannot exhaust the call stack.
std::expected<void, std::string> skip_array(GgufReader& r) {
  struct Frame {
    std::uint32_t type;
    std::uint64_t left;
  };
  // Left uninitialised: only the slots below depth hold values.
  std::array<Frame, kGgufMaxArrayDepth> stack;
  std::size_t depth = 0;
  auto open_array = [&]() -> std::expected<void, std::string> {
    // Tested before the push, so the write to stack[depth] stays in bounds.
    if (depth == kGgufMaxArrayDepth) return std::unexpected(kGgufDamagedText);
    auto type = read_u32(r);
    if (!type) return std::unexpected(type.error());
    auto count = read_gguf_u64(r);
    if (!count) return std::unexpected(count.error());
    stack[depth++] = {*type, *count};
    return {};
  };
  if (auto ok = open_array(); !ok) return ok;
  while (depth > 0) {
    // This reference survives open_array, since the stack has a fixed size and a nested array goes
    // into the next slot.
    Frame& f = stack[depth - 1];
    // Tested before the type, so an empty array passes even when its element type is unknown.
    if (f.left == 0) {
      --depth;
      continue;
    }
    if (f.type == 8) {
      // Vocabularies live here: every string is skipped, never decoded.
      while (f.left > 0) {
        // The fast path skips strings that lie wholly in the buffer. One that crosses its end is
        // then taken by the slower path, which refills the buffer or seeks, and the loop returns
        // to the fast path.
        f.left -= r.skip_buffered_strings(f.left);
        if (f.left == 0) break;
        --f.left;
        auto len = read_gguf_u64(r);
        if (!len) return std::unexpected(len.error());
        if (auto ok = skip_gguf_bytes(r, *len); !ok) return ok;
      }
    } else if (f.type == 9) {
      // The nested array is counted as done before it is opened, so the parent resumes at its next
      // element once the inner frame is popped.
      --f.left;
      if (auto ok = open_array(); !ok) return ok;
    } else if (std::uint64_t size = fixed_size(f.type); size != 0) {
      std::uint64_t total;
      // The count comes from the file: 2^61 elements of 8 bytes would wrap to 0 and look like
      // nothing to skip.
      if (__builtin_mul_overflow(f.left, size, &total) || total >= kSkipLimit)
        return std::unexpected(kGgufDamagedText);
      if (auto ok = skip_gguf_bytes(r, total); !ok) return ok;
      f.left = 0;
    } else {
      // Without a known width there is no way to find where the next item begins, so parsing has
      // to stop.
      return std::unexpected(unknown_type(f.type));
    }
  }
  return {};
}

// A linear search in which the first of several equal keys wins. The pointer refers into the table
// and does not outlive a later insertion that reallocates it.
const GgufValue* first_entry(const GgufTable& t, std::string_view key) {
  for (const auto& [k, v] : t)
    if (k == key) return &v;
  return nullptr;
}

// Closes the descriptor on each of the many early returns in read_header.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

// ---- GgufReader ----

GgufReader::GgufReader(int fd, std::size_t buffer_size)
    : fd_(fd), cap_(buffer_size), own_(new char[buffer_size]), buf_(own_.get()) {
  find_size();
}

GgufReader::GgufReader(int fd, char* buffer, std::size_t buffer_size)
    : fd_(fd), cap_(buffer_size), buf_(buffer) {
  // The buffer stays the caller's and must outlive the reader.
  find_size();
}

void GgufReader::find_size() {
  struct stat st {};
  // Only a regular file that can report its position gets a size. For others, such as pipes, size_
  // stays empty and skip reads the bytes and discards them.
  if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) {
    off_t at = ::lseek(fd_, 0, SEEK_CUR);
    if (at >= 0) {
      // Starts from the descriptor's current position, which need not be the beginning of the
      // file.
      file_off_ = static_cast<std::uint64_t>(at);
      size_ = static_cast<std::uint64_t>(st.st_size);
    }
  }
}

std::expected<std::size_t, std::string> GgufReader::fill() {
  // Drops whatever is still buffered, so callers fill only once pos_ has reached len_. After an
  // error the buffer is empty, not stale.
  pos_ = len_ = 0;
  ssize_t n;
  do {
    n = ::read(fd_, buf_, cap_);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return std::unexpected(errno_text(errno));
  len_ = static_cast<std::size_t>(n);
  // Keeps file_off_ at the descriptor's own position, which is the end of the buffered bytes and
  // not the next byte to be parsed. A result of 0 means end of file.
  file_off_ += len_;
  return len_;
}

std::expected<void, std::string> GgufReader::read_exact(void* dst, std::size_t n) {
  auto* out = static_cast<char*>(dst);
  while (n > 0) {
    // Copies piecewise, so an item may straddle two fills. If the file ends midway, dst has
    // already been partly written.
    if (pos_ == len_) {
      auto got = fill();
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return std::unexpected(kGgufEofText);
    }
    std::size_t take = std::min(n, len_ - pos_);
    std::memcpy(out, buf_ + pos_, take);
    pos_ += take;
    out += take;
    n -= take;
  }
  return {};
}

std::expected<void, std::string> GgufReader::skip(std::uint64_t n) {
  std::size_t avail = len_ - pos_;
  // Skips that stay inside the buffer need no system call.
  if (n <= avail) {
    pos_ += static_cast<std::size_t>(n);
    return {};
  }
  n -= avail;
  // The buffer must count as used up before the seek, because its bytes no longer precede the new
  // file position. With 100 bytes buffered, skipping 5000 takes those 100 and seeks over 4900.
  pos_ = len_;
  if (size_) {
    // Seeking past the end of a file succeeds silently, so the end has to be checked here.
    // Comparing n with a difference avoids the overflow that adding n to the offset could cause.
    if (file_off_ > *size_ || n > *size_ - file_off_) return std::unexpected(kGgufTruncatedText);
    // Seek over what the buffer does not hold: those bytes are never needed.
    if (::lseek(fd_, static_cast<off_t>(n), SEEK_CUR) < 0)
      return std::unexpected(errno_text(errno));
    file_off_ += n;
    return {};
  }
  while (n > 0) {
    auto got = fill();
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::unexpected(kGgufTruncatedText);
    std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(n, len_));
    // Bytes of the last fill beyond the skipped ones stay buffered for the next read.
    pos_ = take;
    n -= take;
  }
  return {};
}

// Steps over up to max strings, each an 8-byte length and its bytes, and returns how many it
// passed. It never refills; pos_ ends at the length field of the first string not skipped, so an
// ordinary read can carry on from there.
std::uint64_t GgufReader::skip_buffered_strings(std::uint64_t max) {
  std::size_t pos = pos_;
  std::uint64_t done = 0;
  while (done < max && len_ - pos >= 8) {
    std::uint64_t n = load_le64(buf_ + pos);
    // The length is untrusted, so it is compared with the space left instead of being added to
    // pos, where it could wrap. The loop condition has already ensured the 8 that is subtracted.
    if (n > len_ - pos - 8) break;
    pos += 8 + static_cast<std::size_t>(n);
    ++done;
  }
  pos_ = pos;
  return done;
}

std::optional<std::uint64_t> GgufReader::remaining() const {
  if (!size_ || file_off_ > *size_) return std::nullopt;
  // Unread bytes are those past the descriptor plus those still buffered: size 5000, file_off_
  // 4096 and 96 buffered give 1000.
  return *size_ - file_off_ + (len_ - pos_);
}

std::optional<std::string_view> GgufReader::peek(std::size_t n) const {
  if (len_ - pos_ < n) return std::nullopt;
  // The view points into the read buffer, so the next fill overwrites what it shows.
  return std::string_view(buf_ + pos_, n);
}

// ---- Stream primitives ----

std::expected<std::uint64_t, std::string> read_gguf_u64(GgufReader& r) {
  unsigned char b[8];
  if (auto ok = r.read_exact(b, 8); !ok) return std::unexpected(ok.error());
  return load_le64(b);
}

std::expected<std::string, std::string> read_gguf_string(GgufReader& r) {
  auto len = read_gguf_u64(r);
  if (!len) return std::unexpected(len.error());
  // Checked on the full 64-bit value, before it is narrowed or used as a size.
  if (*len > kGgufMaxString) return std::unexpected("字符串过长，文件可能损坏");
  std::size_t n = static_cast<std::size_t>(*len);
  // A string that lies wholly in the buffer is converted from there, without an intermediate copy.
  if (auto v = r.peek(n)) {
    r.consume(n);
    return utf8_lossy(*v);
  }
  // Never allocate for bytes the file does not have.
  if (auto left = r.remaining(); left && n > *left) return std::unexpected(kGgufEofText);
  std::string raw(n, '\0');
  if (auto ok = r.read_exact(raw.data(), n); !ok) return std::unexpected(ok.error());
  return utf8_lossy(raw);
}

std::expected<void, std::string> skip_gguf_bytes(GgufReader& r, std::uint64_t n) {
  if (n >= kSkipLimit) return std::unexpected(kGgufDamagedText);
  return r.skip(n);
}

// Floating-point values and arrays are consumed but returned as an empty value, which read_header
// drops. Integers, booleans and strings come back with their content. On success the reader stands
// exactly at the next key.
std::expected<GgufValue, std::string> read_gguf_value(GgufReader& r, std::uint32_t type) {
  if (type > 12) return std::unexpected(unknown_type(type));
  switch (type) {
    case 6:
    case 12:
      if (auto ok = skip_gguf_bytes(r, fixed_size(type)); !ok) return std::unexpected(ok.error());
      return GgufValue{};
    case 8: {
      auto s = read_gguf_string(r);
      if (!s) return std::unexpected(s.error());
      return GgufValue{std::move(*s)};
    }
    case 9:
      if (auto ok = skip_array(r); !ok) return std::unexpected(ok.error());
      return GgufValue{};
    default: {
      // Narrow values widen with zeros; signed ones keep their bit pattern.
      std::size_t n = static_cast<std::size_t>(fixed_size(type));
      // Eight bytes suffice: strings, arrays and types above 12 were dealt with earlier, leaving
      // widths of 1 to 8. An 8-bit -1 therefore comes back as 255.
      unsigned char b[8];
      if (auto ok = r.read_exact(b, n); !ok) return std::unexpected(ok.error());
      return GgufValue{le_bytes(b, n)};
    }
  }
}

// ---- Lookups ----

std::optional<std::string> gguf_text_key(const GgufTable& t, std::string_view key) {
  const GgufValue* v = first_entry(t, key);
  if (!v) return std::nullopt;
  // An entry of another type is treated like a missing one.
  if (auto* s = std::get_if<std::string>(v)) return *s;
  return std::nullopt;
}

// Builds keys such as "llama.block_count". A missing or non-integer entry gives 0, and so does one
// stored as an array, since arrays never enter the table. Values wider than 32 bits keep only
// their low half.
std::uint32_t gguf_arch_u32(const GgufTable& t, std::string_view arch, std::string_view name) {
  std::string key;
  key.reserve(arch.size() + 1 + name.size());
  key.append(arch).append(".").append(name);
  const GgufValue* v = first_entry(t, key);
  if (!v) return 0;
  if (auto* n = std::get_if<std::uint64_t>(v)) return static_cast<std::uint32_t>(*n);
  return 0;
}

std::string file_type_name(const GgufTable& t) {
  const GgufValue* v = first_entry(t, "general.file_type");
  const auto* n = v ? std::get_if<std::uint64_t>(v) : nullptr;
  // The range test must come before the indexing, as the number is taken from the file. 15 gives
  // "Q4_K_M", while a retired slot gives the same text as an unknown number.
  if (!n || *n >= kFileTypes.size() || kFileTypes[*n].empty()) return "未知";
  return std::string(kFileTypes[*n]);
}

bool name_mentions_mmproj(std::string_view file_name) {
  return to_lower_ascii(utf8_lossy(file_name)).find("mmproj") != std::string::npos;
}

bool is_diffusion_arch(std::string_view arch) {
  for (auto a : kDiffusionArchs)
    if (a == arch) return true;
  return false;
}

// ---- The header ----

namespace {

// Only the entries the facts are taken from are kept, and only so many: a
// hostile header of millions of tiny entries must not turn into gigabytes.
// The general ones are few and always kept (their first occurrence wins).
constexpr std::size_t kMaxKeptEntries = 4096;

bool is_general_fact(std::string_view key) {
  return key == "general.architecture" || key == "general.name" || key == "general.file_type" ||
         key == "split.count";
}

// Matches by ending only, because the architecture entry may come later in the file than the keys
// that carry its name. The exact prefix is applied afterwards by gguf_arch_u32.
bool is_arch_fact(std::string_view key) {
  for (std::string_view suffix :
       {".block_count", ".expert_count", ".expert_used_count", ".context_length",
        ".embedding_length", ".attention.head_count", ".attention.head_count_kv",
        ".attention.key_length", ".full_attention_interval", ".nextn_predict_layers"})
    if (key.ends_with(suffix)) return true;
  return false;
}

}  // namespace

namespace {
std::expected<GgufInfo, std::string> read_header(const fs::path& path);
}

std::expected<GgufInfo, std::string> read_gguf_header(const fs::path& path) {
  // Other errors pass through unchanged, which is why the two end-of-file texts are compared by
  // value.
  auto info = read_header(path);
  // A file that ends inside its header is a download cut short.
  if (!info && (info.error() == kGgufEofText || info.error() == kGgufTruncatedText))
    return std::unexpected(truncated_gguf_text(path));
  return info;
}

namespace {
std::expected<GgufInfo, std::string> read_header(const fs::path& path) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return std::unexpected("打不开文件：" + errno_text(errno));
  // One read buffer per thread, kept: a folder scan reads many headers in a
  // row, and a fresh 1 MiB buffer each time costs more than the parsing.
  thread_local std::unique_ptr<char[]> buffer(new char[kBufferSize]);
  // The thread's buffer can serve only one reader at a time, so nothing called while r is in use
  // may start a second one on it.
  GgufReader r(f.fd, buffer.get(), kBufferSize);

  char magic[4];
  if (auto ok = r.read_exact(magic, 4); !ok) return std::unexpected(ok.error());
  // The diagnosis opens the file again and may find nothing wrong, for instance with a safetensors
  // file, hence the fallback text.
  if (std::memcmp(magic, "GGUF", 4) != 0)
    return std::unexpected(non_gguf_reason(path).value_or("不是 GGUF 格式的文件"));
  auto version = read_u32(r);
  if (!version) return std::unexpected(version.error());
  // Version 1 stores its counts in 32 bits, which the 64-bit reads below would misread.
  if (*version < 2) return std::unexpected("GGUF 版本太旧，请换新版本的模型文件");
  auto tensors = read_gguf_u64(r);  // counted only: the tensor infos are not read
  if (!tensors) return std::unexpected(tensors.error());
  auto entries = read_gguf_u64(r);
  if (!entries) return std::unexpected(entries.error());

  GgufTable table;
  // The entry count is not used to reserve memory; an inflated one just runs into the end of the
  // file and returns an error.
  for (std::uint64_t i = 0; i < *entries; ++i) {
    auto key = read_gguf_string(r);
    if (!key) return std::unexpected(key.error());
    auto type = read_u32(r);
    if (!type) return std::unexpected(type.error());
    auto value = read_gguf_value(r, *type);
    if (!value) return std::unexpected(value.error());
    if (std::holds_alternative<std::monostate>(*value)) continue;
    // A general key is stored once and regardless of the cap. Architecture keys stop at 4096
    // entries; repeats among them may be stored, but lookups return the first.
    if (is_general_fact(*key) ? !first_entry(table, *key)
                              : table.size() < kMaxKeptEntries && is_arch_fact(*key))
      table.emplace_back(std::move(*key), std::move(*value));
  }

  GgufInfo info;
  // Must be set before the lookups below, which build their keys from it.
  info.arch = gguf_text_key(table, "general.architecture").value_or("");
  info.name = gguf_text_key(table, "general.name").value_or("");
  info.block_count = gguf_arch_u32(table, info.arch, "block_count");
  info.expert_count = gguf_arch_u32(table, info.arch, "expert_count");
  info.expert_used_count = gguf_arch_u32(table, info.arch, "expert_used_count");
  info.context_length = gguf_arch_u32(table, info.arch, "context_length");
  info.embedding_length = gguf_arch_u32(table, info.arch, "embedding_length");
  info.head_count = gguf_arch_u32(table, info.arch, "attention.head_count");
  info.head_count_kv = gguf_arch_u32(table, info.arch, "attention.head_count_kv");
  info.key_length = gguf_arch_u32(table, info.arch, "attention.key_length");
  info.full_attention_interval = gguf_arch_u32(table, info.arch, "full_attention_interval");
  info.nextn_layers = gguf_arch_u32(table, info.arch, "nextn_predict_layers");
  info.file_type = file_type_name(table);
  info.tensor_count = *tensors;
  if (const GgufValue* v = first_entry(table, "split.count"))
    if (auto* n = std::get_if<std::uint64_t>(v)) info.split_count = static_cast<std::uint32_t>(*n);
  info.is_diffusion = is_diffusion_arch(info.arch);
  // Either sign is enough: the "clip" architecture, or a file name containing "mmproj" in any
  // letter case.
  info.is_mmproj = info.arch == "clip" ||
                   (path.has_filename() && name_mentions_mmproj(path.filename().native()));

  // Sizes are summed over the whole split set, although only this file's header was read. A part
  // that is not on disk is still listed in files but adds nothing to the total.
  for (const fs::path& part : split_parts(path)) {
    info.files.push_back(path_text(part));
    struct stat st {};
    if (::stat(part.c_str(), &st) == 0 && st.st_size > 0)
      info.total_bytes += static_cast<std::uint64_t>(st.st_size);
  }
  // The fallback name is the file name without its last extension, so a split part keeps its
  // numbering, as in "m-00001-of-00003".
  if (info.name.empty() && path.has_filename()) info.name = path_text(path.stem());
  return info;
}
}  // namespace

// Keys come out in the order assigned here. tensor_count and split_count are left out, so a reader
// of the JSON cannot see them.
nlohmann::ordered_json gguf_info_json(const GgufInfo& i) {
  nlohmann::ordered_json j;
  j["arch"] = i.arch;
  j["name"] = i.name;
  j["block_count"] = i.block_count;
  j["expert_count"] = i.expert_count;
  j["expert_used_count"] = i.expert_used_count;
  j["context_length"] = i.context_length;
  j["embedding_length"] = i.embedding_length;
  j["head_count"] = i.head_count;
  j["head_count_kv"] = i.head_count_kv;
  j["key_length"] = i.key_length;
  j["full_attention_interval"] = i.full_attention_interval;
  j["nextn_layers"] = i.nextn_layers;
  j["file_type"] = i.file_type;
  j["total_bytes"] = i.total_bytes;
  j["files"] = i.files;
  j["is_mmproj"] = i.is_mmproj;
  j["is_diffusion"] = i.is_diffusion;
  return j;
}

}  // namespace sx
