#pragma once
// The built-in image and video models: thirteen constant records, in the
// order the image model list shows them.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sx {

// One quantisation of a model's diffusion weights. Local ones (files the
// user brought) have the label "local:" + file name.
struct ImageQuant {
  std::string label;
  std::string file;             // path inside the model's repository
  std::string high_noise_file;  // the second expert's path; empty for one-file models
  std::uint64_t size = 0;
  std::uint64_t high_noise_size = 0;
};

// A companion file; `kind` is also the sd-server option that receives it.
struct ImagePart {
  std::string kind;
  std::string repo;
  std::string file;
  std::uint64_t size = 0;  // 0 = not given
};

struct ImageModelSpec {
  std::string id;
  std::string name;
  std::string org;
  std::string desc;
  std::string released;
  std::string repo;
  std::vector<ImageQuant> quants;
  std::vector<ImagePart> parts;
  std::string sampler;
  std::string kind;  // "image" or "video"
  std::vector<std::string> extra_args;
  std::uint32_t steps = 0;
  float cfg = 0;
  float flow_shift = 0;
  std::uint32_t width = 0, height = 0;
  std::uint32_t frames = 1;
  std::uint32_t fps = 0;
  std::uint32_t refs = 0;
  bool i2v = false, edit = false, edit_only = false, hd = false, audio = false, end_frame = false,
       files_verified = false;
};

// All thirteen records in table order.
std::span<const ImageModelSpec> image_models();
// The record whose id is exactly `id` (case matters), or null.
const ImageModelSpec* find_image_model(std::string_view id);

// The last "/"-separated component of a repository path ("a/b/c.gguf" → "c.gguf").
std::string base_name(std::string_view file);

}  // namespace sx
