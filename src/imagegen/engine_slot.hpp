#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/process.hpp"

namespace sx {

// The running sd-server child, process-wide.
struct ImageEngineProc {
  std::string model_id;
  std::string quant;
  std::uint16_t port = 0;
  // Shared with the launch that created it, which raises it once the engine
  // answers; snapshots read it.
  std::shared_ptr<std::atomic<bool>> ready = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<Child> child;
  // Which launch this is: an engine started again on the same port and
  // model is still another engine.
  std::uint64_t launch = 0;
};

struct ImageEngineSlot {
  std::mutex mu;
  std::optional<ImageEngineProc> proc;
};

ImageEngineSlot& image_engine_slot();
// Takes the running sd-server out of its slot, kills it and waits for it.
void stop_image_engine();

// The works-folder override of generated pictures (trimmed images_dir).
void set_works_dir_override(const std::string& images_dir);
std::string works_dir_override();

}  // namespace sx
