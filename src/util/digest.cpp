/*
 * Computes SHA-256 digests with OpenSSL's EVP interface, for data fed in pieces and for whole
 * files. file_sha256 feeds blocks through add and takes its result from hex, where an empty string
 * signals failure.
 */
#include "util/digest.hpp"

#include <openssl/evp.h>

#include <fstream>
#include <vector>

namespace sx {

struct Sha256::Ctx {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(c); }
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) { EVP_DigestInit_ex(ctx_->c, EVP_sha256(), nullptr); }

Sha256::Sha256(const Sha256& o) : ctx_(std::make_unique<Ctx>()) { EVP_MD_CTX_copy_ex(ctx_->c, o.ctx_->c); }

Sha256& Sha256::operator=(const Sha256& o) {
  if (this != &o) {
    // A moved-from object has no context, so it gets a new one before the copy.
    if (!ctx_) ctx_ = std::make_unique<Ctx>();
    EVP_MD_CTX_copy_ex(ctx_->c, o.ctx_->c);
  }
  return *this;
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::add(const void* d, std::size_t n) {
  if (n) EVP_DigestUpdate(ctx_->c, d, n);
}

std::string Sha256::hex() const {
  // Finalizing ends a context, so it is done on a copy and ctx_ can take more data.
  Ctx copy;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_MD_CTX_copy_ex(copy.c, ctx_->c) != 1 || EVP_DigestFinal_ex(copy.c, md, &len) != 1) return {};
  static const char* hexd = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High half first: the byte 0xAF becomes "af", so 32 bytes give 64 digits.
    out += hexd[md[i] >> 4];
    out += hexd[md[i] & 15];
  }
  return out;
}

bool is_sha256_hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (unsigned char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

std::optional<std::string> file_sha256(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  Sha256 h;
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last block is usually short and ends the loop, but gcount still holds its size.
    if (in.gcount() > 0) h.add(buf.data(), static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) return std::nullopt;
  std::string out = h.hex();
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace sx
