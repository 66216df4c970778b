/*
 * Holds the process-wide engine slot and the works-folder override, each behind its own mutex.
 */
#include "imagegen/engine_slot.hpp"

#include "util/text.hpp"

namespace sx {

ImageEngineSlot& image_engine_slot() {
  static ImageEngineSlot slot;
  return slot;
}

void stop_image_engine() {
  std::optional<ImageEngineProc> taken;
  {
    // Only the swap is under the lock; the kill and the wait come after it, so other users of the
    // slot are not held up.
    std::lock_guard lk(image_engine_slot().mu);
    taken.swap(image_engine_slot().proc);
  }
  if (taken && taken->child) taken->child->kill_and_wait();
}

namespace {
std::mutex g_works_mu;
std::string g_works_override;
}  // namespace

void set_works_dir_override(const std::string& images_dir) {
  std::string t = trim_unicode(images_dir);
  std::lock_guard lk(g_works_mu);
  g_works_override = std::move(t);
}

std::string works_dir_override() {
  std::lock_guard lk(g_works_mu);
  return g_works_override;
}

}  // namespace sx
