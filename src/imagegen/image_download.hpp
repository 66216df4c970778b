#pragma once
// Fetching one quantisation of a built-in image model with every part it
// still lacks.
#include <expected>
#include <string>
#include <vector>

#include "download/lines.hpp"

namespace sx {

struct App;

// The transfers a quantisation still needs (main, high-noise, parts), with
// the listing check for models whose file names are not confirmed. The
// error is the user's text.
std::expected<void, std::string> download_image_model(App& app, const std::string& id, const std::string& quant,
                                                      const LineDriverTiming& timing = {});

}  // namespace sx
