#pragma once
// Carrying out one mouse or keyboard action in the coordinates of the last
// screenshot, then looking again.
#include <chrono>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "computer/capture.hpp"
#include "computer/input.hpp"

namespace sx {

struct ComputerTiming {
  std::chrono::milliseconds screenshot_hide{350};  // computer_screenshot's wait after hiding
  std::chrono::milliseconds action_hide{300};
  std::chrono::milliseconds settle_typing{500};    // after "key" and "type"
  std::chrono::milliseconds settle_other{800};
  std::chrono::milliseconds double_click_gap{60};
  std::chrono::milliseconds type_click_gap{120};
  std::chrono::milliseconds hover{80};
  std::chrono::milliseconds wait_action{2000};
};

// The names of a key combination, split at "+", trimmed, empty ones dropped.
std::vector<std::string> split_key_combo(const std::string& keys);
// The key a name denotes, or "不认识的按键：{}".
std::expected<Key, std::string> key_name_to_key(const std::string& name);

struct ActionOutcome {
  std::string message;
  ScreenShot shot;
};

// `action` is the model's arguments object; an argument of the wrong kind
// fails before anything is done.
std::expected<ActionOutcome, std::string> run_computer_action(App& app, const nlohmann::json& action,
                                                              InputFacility& input, ScreenCapture& cap,
                                                              const ComputerTiming& t = {});

std::expected<ScreenShot, std::string> computer_screenshot(App& app, ScreenCapture& cap,
                                                           const ComputerTiming& t = {});

// A number as the messages print it: no trailing ".0" for whole values.
std::string plain_number(double v);

}  // namespace sx
