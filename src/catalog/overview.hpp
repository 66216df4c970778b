#pragma once
// The Overview's verdict on this machine: what runs smoothly, what runs from
// main memory, the best three catalog models, the engine and the models folder.
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <stop_token>
#include <string>

#include "fit/fit.hpp"
#include "hardware/hardware.hpp"

namespace sx {

struct App;

struct Conclusion {
  std::string headline;
  std::string detail;
};

// The shape of an imaginary dense model of `size_b` billion parameters at
// Q4_K_M, as the verdict asks the fit about it.
FitInput probe_shape(double size_b);
// "70B", "1.5B": no decimals for whole numbers, one otherwise.
std::string size_label(double size_b);

// The headline from the tier each probe size gets (context 8192); the
// detail from the memory of the machine.
std::string headline_from_tiers(bool gpu, const std::function<std::string(double)>& tier_of);
std::string detail_sentence(const Hardware& hw);
Conclusion overview_conclusion(const Hardware& hw);

// The whole Overview object; fails only when the hardware cannot be detected.
std::expected<nlohmann::ordered_json, std::string> get_overview(App& app, bool refresh,
                                                                std::stop_token stop = {});

}  // namespace sx
