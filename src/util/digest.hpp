#pragma once
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sx {

// SHA-256 fed piece by piece, for data that arrives in order.
class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256& o);
  Sha256& operator=(const Sha256& o);
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();
  void add(const void* d, std::size_t n);
  // The digest of everything added so far, as lower-case hex; the state
  // stays as it is, so more may be added after.
  std::string hex() const;

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// 64 hexadecimal digits, in either case: a SHA-256 as listings write it.
bool is_sha256_hex(std::string_view s);

// The file's SHA-256 as lower-case hex; nothing when it cannot be read.
std::optional<std::string> file_sha256(const std::filesystem::path& p);

}  // namespace sx
