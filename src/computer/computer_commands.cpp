// computer_screenshot and computer_action: each one blocking job.
#include <nlohmann/json.hpp>

#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "computer/actions.hpp"

namespace sx {

namespace {

OJson shot_json(const ScreenShot& s) {
  OJson j;
  j["data_url"] = s.data_url;
  j["width"] = s.width;
  j["height"] = s.height;
  return j;
}

CmdResult screenshot_cmd(CallContext& c, Args&) {
  // The capture object is made and destroyed inside the job, so whatever it holds stays within
  // that one blocking call.
  auto job = c.app.rt.blocking([&app = c.app]() {
    auto cap = default_screen_capture();
    return computer_screenshot(app, *cap);
  });
  auto r = job.wait(c.stop, ComputerTiming{}.job_limit);
  // Two layers of failure: an empty r means the job gave no result before the stop or the limit,
  // while *r carries the capture's own error.
  if (!r) return std::unexpected(job_failure(job, c.stop, "截屏超时"));
  if (!*r) return std::unexpected(r->error());
  return shot_json(**r);
}

CmdResult action_cmd(CallContext& c, Args& a) {
  Json action = a.object("action");
  if (!a.ok()) return args_failed(a);
  // The facilities go in as factories, not objects: computer_action_job calls them inside its job.
  auto r = computer_action_job(c.app, action, {x11_input, default_screen_capture}, c.stop);
  if (!r) return std::unexpected(r.error());
  OJson j;
  j["message"] = r->message;
  j["shot"] = shot_json(r->shot);
  return j;
}

}  // namespace

void register_computer_commands(CommandTable& t) {
  t.add("computer_screenshot", RunKind::Task, screenshot_cmd);
  t.add("computer_action", RunKind::Task, action_cmd);
}

}  // namespace sx
