#pragma once
// Runs file work and dialogs of the image commands on the blocking pool.
#include <expected>
#include <stop_token>
#include <string>

#include "app/app.hpp"

namespace sx {

// The job's value; "已取消" when the stop came first, or the job's failure.
template <class F>
auto run_blocking(App& app, std::stop_token stop, F fn) -> std::expected<decltype(fn()), std::string> {
  auto job = app.rt.blocking(std::move(fn));
  auto r = job.wait(stop);
  if (!r) return std::unexpected(job_failure(job, stop, "已取消"));
  return std::move(*r);
}

}  // namespace sx
