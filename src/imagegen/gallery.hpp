#pragma once
// The gallery of generated works: images.json in the data folder, newest
// first, at most 1000 records.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sx {

struct ImageRecord {
  std::string path;
  std::string prompt;
  std::string negative_prompt;
  std::string model;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t steps = 0;
  float cfg_scale = 0;
  std::int64_t seed = 0;
  std::int64_t time = 0;
  double secs = 0;
  std::string kind = "image";
  std::uint32_t frames = 0;
  std::uint32_t fps = 0;
};

inline constexpr std::size_t kGalleryMax = 1000;

// The record as the gallery file and the page hold it (keys in fixed order).
nlohmann::ordered_json image_record_json(const ImageRecord& r);
// Nothing when a key without a default is missing or a value has the wrong kind.
std::optional<ImageRecord> image_record_from_json(const nlohmann::json& v);

std::filesystem::path gallery_file();

// The gallery for display: records whose file is missing are left out (they
// stay in the file, so a drive that comes back brings them back).
std::vector<ImageRecord> load_image_records();
// Replaces the gallery with the first 1000 records; failures are ignored.
void save_image_records(const std::vector<ImageRecord>& recs);
// One read-change-write of the gallery under the process-wide gallery lock,
// so overlapping jobs and deletions never lose each other's changes. The
// list handed over still holds records whose file lies in a folder that is
// gone (an unmounted drive); a record whose folder exists but whose file does
// not is pruned.
void update_image_records(const std::function<void(std::vector<ImageRecord>&)>& change);

// Writes `bytes` as a new file "<stem>.<ext>" in `dir`, never replacing an
// existing file: on a clash the name gets "-2", "-3", … before the
// extension. The file appears whole or not at all. The error is the system's.
std::expected<std::filesystem::path, std::string> write_new_work(const std::filesystem::path& dir,
                                                                 const std::string& stem,
                                                                 const std::string& ext,
                                                                 std::string_view bytes);

}  // namespace sx
