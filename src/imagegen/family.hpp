#pragma once
// Which built-in model a file belongs to, told from its name alone.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imagegen/model_table.hpp"

namespace sx {

// The file name lower-cased, every byte that is not an ASCII letter or digit
// turned into "_" (one per character, non-ASCII ones too).
std::string normalise_file_name(std::string_view name);
// The model a file name is for, by the ordered model rules; null when none.
const ImageModelSpec* image_family_id(std::string_view file_name);
// The display name of the other family a file belongs to, or nothing when it
// fits the model (or is not recognised at all).
std::optional<std::string> image_family_name(std::string_view model_id, std::string_view file_name);
// An entry of a model's own folder as a local quantisation, or nothing.
// `excluded` holds lower-cased base names of the model's table files.
std::optional<ImageQuant> local_quant_entry(const std::filesystem::directory_entry& entry,
                                            std::string_view model_id,
                                            const std::vector<std::string>& excluded);

}  // namespace sx
