#pragma once
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>

#include "util/runtime.hpp"

namespace sx {

struct App;

// Bounds of the blocking work behind the library commands.
struct LibraryLimits {
  std::chrono::milliseconds job_limit{std::chrono::minutes(10)};
};


// Stores a measured speed with a fresh estimate for the same model and
// context. Ignored inputs and unreadable models change nothing.
std::expected<void, std::string> record_tps(App& app, const std::string& path, double tps,
                                            std::optional<std::uint32_t> ctx,
                                            std::stop_token stop = {}, const LibraryLimits& lim = {});

// At most this many speed records are kept.
inline constexpr std::size_t kMaxTpsRecords = 50;

}  // namespace sx
