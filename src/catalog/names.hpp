#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sx {

// Vision projector: a ".gguf" name containing "mmproj" (any letter case).
bool is_mmproj_name(const std::filesystem::path& p);
// True for part 2 or later of a split set ("…-N-of-…" with N > 1).
bool split_part_number(const std::filesystem::path& p);
// A model file name: ".gguf", neither a projector nor a later split part.
bool is_model_file_name(const std::filesystem::path& p);
// The stem without split suffix and quantisation marker: "Qwen3-8B-Q4_K_M"
// gives "Qwen3-8B".
std::string model_base_name(std::string_view stem);
// Lower-case a–z, 0–9 and "." only.
std::string match_key(std::string_view text);
// How well a projector's file name fits a model's match key.
std::size_t projector_name_score(std::string_view key, const std::filesystem::path& candidate);
// Every dimension of the projection tensors of a GGUF file; nothing when the
// file is not a readable GGUF file or has none.
std::optional<std::vector<std::uint64_t>> gguf_tensor_probe(const std::filesystem::path& p);
// The projector in the model's folder that goes with the model: one whose
// widths include the model's embedding width, else one with a fitting name.
std::optional<std::string> find_mmproj(const std::filesystem::path& model, std::uint32_t embedding);

// Paths compared component by component, doubled and trailing "/" ignored.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace sx
