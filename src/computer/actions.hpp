#pragma once
// Carrying out one mouse or keyboard action in the coordinates of the last
// screenshot, then looking again.
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <stop_token>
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
  // Longest a whole action may take, the portal's approval included; then
  // the time a stopped action has to give the window back.
  std::chrono::milliseconds job_limit{90000};
  std::chrono::milliseconds stop_grace{5000};
};

// The names of a key combination, split at "+" and trimmed. A "+" where a
// name is due (right after another) is the plus key itself: "ctrl++" names
// Control and plus. Empty names before the first "+" are dropped. A
// combination whose last "+" names nothing after it ("ctrl+") is refused:
// pressing the rest would answer for a key that was never pressed.
std::expected<std::vector<std::string>, std::string> split_key_combo(const std::string& keys);
// The key a name denotes, or "不认识的按键：{}".
std::expected<Key, std::string> key_name_to_key(const std::string& name);

// How far a running action has got, for the answer of one that ran out of
// time.
struct ActionProgress {
  TypingProgress typing;              // of a "type"
  std::atomic<std::size_t> total{0};  // characters it was to type
};

struct ActionOutcome {
  std::string message;
  ScreenShot shot;
};

// `action` is the model's arguments object; an argument of the wrong kind
// fails before anything is done. A stop request ends the action between two
// steps with "已取消"; the window is shown again in every case.
std::expected<ActionOutcome, std::string> run_computer_action(App& app, const nlohmann::json& action,
                                                              InputFacility& input, ScreenCapture& cap,
                                                              const ComputerTiming& t = {},
                                                              std::stop_token stop = {},
                                                              ActionProgress* progress = nullptr);

// Where an action's input and screenshots come from, made inside its job.
struct ComputerFacilities {
  std::function<std::unique_ptr<InputFacility>()> input;
  std::function<std::unique_ptr<ScreenCapture>()> capture;
};

// The body of computer_action: the action as one blocking job, waited for
// until `stop` or the job limit; either also stops the job itself ("已取消",
// "操作超时", with how much of a text was typed).
std::expected<ActionOutcome, std::string> computer_action_job(App& app, const nlohmann::json& action,
                                                              ComputerFacilities make, std::stop_token stop,
                                                              const ComputerTiming& t = {});

std::expected<ScreenShot, std::string> computer_screenshot(App& app, ScreenCapture& cap,
                                                           const ComputerTiming& t = {});

// A number as the messages print it: no trailing ".0" for whole values.
std::string plain_number(double v);

}  // namespace sx
