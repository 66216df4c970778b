#pragma once
// Writes small GGUF files for tests and benchmarks: key/value entries of every
// value type, arrays (nested too), tensor infos, and split sets. Anything can
// be made wrong on purpose (raw value bytes, entry counts, cut files).
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sx::test {

enum GgufType : std::uint32_t {
  kU8 = 0, kI8 = 1, kU16 = 2, kI16 = 3, kU32 = 4, kI32 = 5, kF32 = 6, kBool = 7,
  kStr = 8, kArr = 9, kU64 = 10, kI64 = 11, kF64 = 12,
};

inline void put_le(std::string& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
inline std::string le32(std::uint32_t v) { std::string s; put_le(s, v, 4); return s; }
inline std::string le64(std::uint64_t v) { std::string s; put_le(s, v, 8); return s; }
inline std::string gguf_str(std::string_view s) { return le64(s.size()) + std::string(s); }
inline std::string f32_bytes(float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  return le32(u);
}
inline std::string f64_bytes(double d) {
  std::uint64_t u;
  std::memcpy(&u, &d, 8);
  return le64(u);
}

// The bytes of an array value: element type, count, then the elements as given.
struct GgufArray {
  std::uint32_t elem_type = kU8;
  std::uint64_t count = 0;
  std::string elems;

  std::string bytes() const { return le32(elem_type) + le64(count) + elems; }

  static GgufArray strings(const std::vector<std::string>& v) {
    GgufArray a{kStr, v.size(), {}};
    for (auto& s : v) a.elems += gguf_str(s);
    return a;
  }
  static GgufArray ints(std::uint32_t type, const std::vector<std::uint64_t>& v) {
    static constexpr int width[] = {1, 1, 2, 2, 4, 4, 4, 1, 0, 0, 8, 8, 8};
    GgufArray a{type, v.size(), {}};
    for (auto x : v) put_le(a.elems, x, width[type]);
    return a;
  }
  static GgufArray floats(const std::vector<float>& v) {
    GgufArray a{kF32, v.size(), {}};
    for (auto x : v) a.elems += f32_bytes(x);
    return a;
  }
  static GgufArray nested(const std::vector<GgufArray>& v) {
    GgufArray a{kArr, v.size(), {}};
    for (auto& x : v) a.elems += x.bytes();
    return a;
  }
  // `depth` arrays inside each other, the innermost holding one uint32.
  static GgufArray deep(std::size_t depth) {
    GgufArray a = ints(kU32, {7});
    for (std::size_t i = 1; i < depth; ++i) a = nested({a});
    return a;
  }
};

class GgufWriter {
 public:
  GgufWriter& magic(std::string m) { magic_ = std::move(m); return *this; }
  GgufWriter& version(std::uint32_t v) { version_ = v; return *this; }
  // Claims a different number of entries than were added.
  GgufWriter& entry_count(std::uint64_t n) { entry_count_ = n; return *this; }

  // Any entry, with the value's bytes as given.
  GgufWriter& raw(std::string_view key, std::uint32_t type, std::string value) {
    kv_ += gguf_str(key) + le32(type) + value;
    ++entries_;
    return *this;
  }
  GgufWriter& u8(std::string_view k, std::uint8_t v) { return raw(k, kU8, std::string(1, char(v))); }
  GgufWriter& i8(std::string_view k, std::int8_t v) { return raw(k, kI8, std::string(1, char(v))); }
  GgufWriter& u16(std::string_view k, std::uint16_t v) { return num(k, kU16, v, 2); }
  GgufWriter& i16(std::string_view k, std::int16_t v) { return num(k, kI16, std::uint16_t(v), 2); }
  GgufWriter& u32(std::string_view k, std::uint32_t v) { return num(k, kU32, v, 4); }
  GgufWriter& i32(std::string_view k, std::int32_t v) { return num(k, kI32, std::uint32_t(v), 4); }
  GgufWriter& u64(std::string_view k, std::uint64_t v) { return num(k, kU64, v, 8); }
  GgufWriter& i64(std::string_view k, std::int64_t v) { return num(k, kI64, std::uint64_t(v), 8); }
  GgufWriter& f32(std::string_view k, float v) { return raw(k, kF32, f32_bytes(v)); }
  GgufWriter& f64(std::string_view k, double v) { return raw(k, kF64, f64_bytes(v)); }
  GgufWriter& boolean(std::string_view k, bool v) { return raw(k, kBool, std::string(1, char(v))); }
  GgufWriter& str(std::string_view k, std::string_view v) { return raw(k, kStr, gguf_str(v)); }
  GgufWriter& array(std::string_view k, const GgufArray& a) { return raw(k, kArr, a.bytes()); }

  // A tensor info after the entries (name, dimensions, type, data offset).
  GgufWriter& tensor(std::string_view name, const std::vector<std::uint64_t>& dims,
                     std::uint32_t type = 0, std::uint64_t offset = 0) {
    tensors_ += gguf_str(name) + le32(static_cast<std::uint32_t>(dims.size()));
    for (auto d : dims) tensors_ += le64(d);
    tensors_ += le32(type) + le64(offset);
    ++tensor_count_;
    return *this;
  }
  // Bytes appended after the tensor infos (padding and tensor data).
  GgufWriter& data(std::string d) { data_ += std::move(d); return *this; }

  // Where the key/value part ends and where the tensor infos end.
  std::size_t kv_end() const { return 4 + 4 + 8 + 8 + kv_.size(); }
  std::size_t header_end() const { return kv_end() + tensors_.size(); }

  std::string bytes() const {
    std::string out = magic_;
    put_le(out, version_, 4);
    put_le(out, tensor_count_, 8);
    put_le(out, entry_count_ ? *entry_count_ : entries_, 8);
    return out + kv_ + tensors_ + data_;
  }
  // Writes the file, optionally only its first `cut` bytes.
  void write(const std::filesystem::path& p, std::size_t cut = std::string::npos) const {
    std::string b = bytes();
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(b.data(),
                                                              std::streamsize(std::min(cut, b.size())));
  }

 private:
  GgufWriter& num(std::string_view k, std::uint32_t type, std::uint64_t v, int width) {
    std::string b;
    put_le(b, v, width);
    return raw(k, type, b);
  }
  std::string magic_ = "GGUF";
  std::uint32_t version_ = 3;
  std::uint64_t tensor_count_ = 0;
  std::uint64_t entries_ = 0;
  std::optional<std::uint64_t> entry_count_;
  std::string kv_, tensors_, data_;
};

// Writes a split set "<stem>-0000i-of-0000n.gguf" into `dir`, each part a GGUF
// file with the split keys and `pad` bytes of data; only the parts whose
// number is in `present` (1-based; empty = all) are written. Returns every
// part's path in order.
inline std::vector<std::filesystem::path> write_gguf_split(const std::filesystem::path& dir,
                                                           const std::string& stem, int count,
                                                           std::size_t pad,
                                                           const std::vector<int>& present = {}) {
  std::vector<std::filesystem::path> out;
  auto num = [](int v) {
    std::string s = std::to_string(v);
    return std::string(s.size() < 5 ? 5 - s.size() : 0, '0') + s;
  };
  for (int i = 1; i <= count; ++i) {
    auto p = dir / (stem + "-" + num(i) + "-of-" + num(count) + ".gguf");
    out.push_back(p);
    bool want = present.empty();
    for (int k : present) want = want || k == i;
    if (!want) continue;
    GgufWriter w;
    if (i == 1) w.str("general.architecture", "llama").str("general.name", stem);
    w.u16("split.no", static_cast<std::uint16_t>(i - 1))
        .u16("split.count", static_cast<std::uint16_t>(count))
        .data(std::string(pad, '\x11'));
    w.write(p);
  }
  return out;
}

}  // namespace sx::test
