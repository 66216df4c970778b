#pragma once
// What the image engine's launch needs to know of an image model: the
// table record's launch fields, a quantisation's files, and where each file
// resolves. Kept behind one seam so the launch does not depend on how the
// model table and its file lookup are built.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/settings.hpp"

namespace sx {

struct SdLaunchPart {
  std::string kind;  // also the sd-server option that takes the file
  std::string file;
};

struct SdLaunchModel {
  std::string id, name;
  std::string kind = "image";  // or "video"
  std::string sampler = "euler";
  std::vector<std::string> extra_args;
  std::uint32_t steps = 20;
  float cfg = 1.0f;
  float flow_shift = 0.0f;
  std::uint32_t width = 1024, height = 1024, frames = 1, fps = 0;
  std::vector<SdLaunchPart> parts;
};

struct SdLaunchQuant {
  std::string label;  // the table's spelling, or "local:" + file name
  std::string file;
  std::string high_noise_file;  // empty: one expert
};

struct ImageModelSource {
  std::function<std::optional<SdLaunchModel>(const std::string& id)> find_model;
  std::function<std::optional<SdLaunchQuant>(const Settings&, const SdLaunchModel&, const std::string& label)>
      find_quant;
  std::function<std::filesystem::path(const Settings&, const std::string& id, const std::string& file)> model_file;
  std::function<std::optional<std::filesystem::path>(const Settings&, const std::string& id, const std::string& file)>
      high_noise_file;
  std::function<std::filesystem::path(const Settings&, const std::string& file)> part_file;
};

// The program's own model table and file resolution.
ImageModelSource default_image_model_source();

}  // namespace sx
