/*
 * Ties the chat engine's record reader and writer to engine.json in the image engine's folder, so
 * both engines share one format and one way of replacing it.
 */
#include "imagegen/sd_engine_record.hpp"

#include "util/paths.hpp"

namespace fs = std::filesystem;

namespace sx {

fs::path image_engine_dir() {
  fs::path d = engines_dir() / "sd";
  std::error_code ec;
  fs::create_directories(d, ec);
  return d;
}

std::optional<ImgEngine> read_image_engine() {
  return engine_detail::read_engine_info_at(image_engine_dir() / "engine.json", relocate_data_path);
}

std::expected<void, std::string> write_image_engine(const ImgEngine& e) {
  return engine_detail::write_engine_info_at(image_engine_dir() / "engine.json", e);
}

}  // namespace sx
