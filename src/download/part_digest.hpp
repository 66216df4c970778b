#pragma once
// The SHA-256 of a part file from its first byte, carried along while the
// part grows in order, so that the check of a finished file costs at most
// one read of what was not hashed on the way in.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "util/digest.hpp"

namespace sx {

class PartDigest {
 public:
  // Picks up what an earlier call of this process hashed of the part, when
  // the part has not changed since.
  explicit PartDigest(std::filesystem::path part);
  PartDigest(const PartDigest&) = delete;
  PartDigest& operator=(const PartDigest&) = delete;

  // Bytes [0, covered()) of the part are in the digest.
  std::uint64_t covered() const { return covered_; }
  // Bytes written at `at`: taken when they continue what is covered.
  void add(std::uint64_t at, const char* d, std::size_t n);
  // Reads the part from covered() up to `end`. `stop` is asked between blocks
  // (true ends early: the answer is then true with less covered); `progress`
  // is told the covered count after each block. The error is the system's.
  std::expected<void, std::string> read_to(std::uint64_t end, const std::function<bool()>& stop = {},
                                           const std::function<void(std::uint64_t)>& progress = {});
  // The part was cut or replaced: nothing of it is covered any more.
  void reset();
  std::string hex() const { return sha_.hex(); }
  // Leaves the state for a later call, valid while the part stays as it is.
  void keep() const;
  // The part is gone or finished: nothing is kept for it.
  static void forget(const std::filesystem::path& part);

 private:
  std::filesystem::path part_;
  Sha256 sha_;
  std::uint64_t covered_ = 0;
};

}  // namespace sx
