#pragma once
// A part left by several connections, as the single stream takes it on.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "download/side_files.hpp"

namespace sx {

// What a partial file left by a segmented transfer holds for a single
// stream: the bytes its plan vouches for without a gap; without a plan, none
// of them. Nothing on disk changes here: the part, its plan and its mark stay
// until an answer is taken, so a line that fails keeps every range the plan
// holds. Nothing when the part was not written by several connections. A
// plan whose ranges past that prefix are worth keeping goes to `plan`.
std::optional<std::uint64_t> segment_prefix(const std::filesystem::path& part,
                                            std::optional<SegState>* plan = nullptr);

// The single stream writes the part from here on: it is cut to the prefix
// the plan vouched for and is contiguous. The mark goes before the plan so a
// crash in between still finds one of them.
void take_over_segment_plan(const std::filesystem::path& part, std::uint64_t keep);

}  // namespace sx
