#pragma once
// What sd-server prints: ordinary lines kept in a 400-line log per launch,
// sampling progress lines turned into "image-progress" events instead.
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/process.hpp"

namespace sx {

class EventSink;

struct ImageLogRing {
  static constexpr std::size_t kMaxLines = 400;
  std::mutex mu;
  std::deque<std::string> lines;
};

// Appends under the ring's lock: a bar line ("|…|…") right after another
// replaces it, and the oldest line goes once there are more than 400.
void push_image_log_line(ImageLogRing& ring, std::string line);
// The newest `n` lines, oldest first.
std::vector<std::string> image_log_tail(ImageLogRing& ring, std::size_t n);

// (step, total) of a sampling progress line ("|====| 7/20 - 1.52it/s").
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_step_progress(std::string_view line);
void emit_image_progress(EventSink* events, std::uint32_t step, std::uint32_t total);

// What a reader thread of the engine's pipes does with each line it
// completes (the child's readers end lines at CR or LF): trimmed, blank
// lines dropped, progress sent as an event, everything else stored.
Child::LineFn image_log_reader(std::shared_ptr<ImageLogRing> ring, EventSink* events);

// The ring of the latest launch.
void set_current_image_log(std::shared_ptr<ImageLogRing> ring);
std::shared_ptr<ImageLogRing> current_image_log();
// Every line of the latest launch, oldest first; empty before any launch.
std::vector<std::string> image_log_snapshot();

}  // namespace sx
