#pragma once
// The part file while one answer streams into it. What the part held before
// the answer is never lost until the answer is taken: an answer that turns
// out to be another version than the held bytes goes to a stage file beside
// the part, which replaces the part only once the answer is accepted.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace sx {

// How many of the n bytes at `d` equal the part's bytes from `at` on (n when
// all do; a part that ends sooner differs where it ends).
std::size_t same_prefix(const std::filesystem::path& part, std::uint64_t at, const char* d, std::size_t n);

// Cuts the part back to `n` bytes (never lengthens it).
void cut_part(const std::filesystem::path& part, std::uint64_t n);

class PartWriter {
 public:
  PartWriter() = default;
  PartWriter(const PartWriter&) = delete;
  PartWriter& operator=(const PartWriter&) = delete;
  // A stage not committed goes with the writer.
  ~PartWriter();

  // Writes at the end of the part (append) or from its start (truncating).
  std::expected<void, std::string> open(const std::filesystem::path& p, bool append);
  // Writes at `at` and onwards instead of at the end: the part keeps the
  // ranges of a plan on both sides of the bytes this stream fills in.
  std::expected<void, std::string> open_at(const std::filesystem::path& p, std::uint64_t at);
  bool is_open() const { return fd_ >= 0; }
  std::uint64_t length() const;
  // Positional writes go on from `at` (after open_at).
  void seek(std::uint64_t at) { at_ = at; }
  bool truncate(std::uint64_t n);
  std::expected<void, std::string> write(const char* d, std::size_t n);
  bool sync();

  // The answer differs from the part's bytes from `at` on: the part stays as
  // it is, and what the answer brings from `at` goes to a stage that starts
  // as the part's first `at` bytes (which the answer agreed with). Those may
  // be many gigabytes: a `stop` that answers true ends their copy between
  // steps, with an error and the stage unfinished.
  std::expected<void, std::string> stage_from(const std::filesystem::path& part, std::uint64_t at,
                                              const std::function<bool()>& stop = {});
  bool staged() const { return !stage_.empty(); }
  // The staged answer was accepted: it becomes the part.
  std::expected<void, std::string> commit_stage(const std::filesystem::path& part);
  // The staged answer is not taken: the part stays as it was.
  void drop_stage();

  // Every piece goes to the kernel as it arrives, so there is nothing left
  // in this process to flush; closing reports what the system kept back.
  std::expected<void, std::string> finish();
  void close();

 private:
  int fd_ = -1;
  std::optional<std::uint64_t> at_;
  std::filesystem::path stage_;
};

}  // namespace sx
