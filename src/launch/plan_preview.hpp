#pragma once
// What a start would do, without starting anything.
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "app/settings.hpp"
#include "catalog/local.hpp"
#include "hardware/hardware.hpp"

namespace sx {

struct PlanPreview {
  LocalModel model;
  Plan plan;
  std::string command;
  std::string custom_args;
};

// Blocking: reads the model's header. `running_port`: the port of the engine
// running now, which the start stops before it picks its port.
std::expected<PlanPreview, std::string> build_plan_preview(const Settings& s, const Hardware& hw,
                                                           const std::string& path,
                                                           std::optional<std::uint32_t> ctx,
                                                           std::optional<std::uint16_t> running_port = std::nullopt);
nlohmann::ordered_json plan_preview_json(const PlanPreview& p);

}  // namespace sx
