#pragma once
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace sx {

struct WriteOptions {
  mode_t mode = 0644;     // the file's mode, also when an old file is reused
  bool sync = true;       // flush the data to disk before the rename
  bool sync_dir = false;  // also flush the folder, making the rename itself durable
  // Temporary file to write first; empty = "<target>.tmp-<pid>-<n>" beside it.
  std::filesystem::path temp;
};

// Writes the whole text to a temporary file beside the target, flushes it and
// renames it over the target, so a crash never leaves a torn file. The error
// is the system's text of the failing step.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& target,
                                                   std::string_view data,
                                                   const WriteOptions& opt = {});

// Writes the whole text straight into the file (created or truncated), with
// the given mode.
std::expected<void, std::string> write_file_direct(const std::filesystem::path& target,
                                                   std::string_view data, mode_t mode = 0644);

// Reads a whole file; the error is the system's text.
std::expected<std::string, std::string> read_file(const std::filesystem::path& p);

}  // namespace sx
