/*
 * Builds and emits the progress events of downloads, and keeps track of which job runs for each
 * id. Two maps under download_mu share one flag per job: download_flags is where cancel_download()
 * finds the flag to set, and download_jobs holds the running jobs. begin_download_job() enters the
 * flag in both and hands out a DownloadJob, whose destructor removes the running entry and wakes
 * those waiting for the id.
 */
#include "download/progress.hpp"

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "util/text.hpp"

namespace sx {

DownloadProgress make_progress(const ProgressContext& ctx, std::string status, std::uint64_t done,
                               std::uint64_t total, double speed, unsigned file_index,
                               std::string message) {
  DownloadProgress p;
  p.id = ctx.id;
  p.status = std::move(status);
  p.done = done;
  p.total = total;
  p.speed = speed;
  p.file_index = file_index;
  p.file_count = ctx.file_count;
  p.message = std::move(message);
  p.route = ctx.route;
  return p;
}

nlohmann::ordered_json progress_json(const DownloadProgress& p) {
  // Texts may carry server or system words; the page gets valid UTF-8.
  return nlohmann::ordered_json{{"id", utf8_lossy(p.id)},
                               {"status", p.status},
                               {"done", p.done},
                               {"total", p.total},
                               {"speed", p.speed},
                               {"file_index", p.file_index},
                               {"file_count", p.file_count},
                               {"message", utf8_lossy(p.message)},
                               {"route", utf8_lossy(p.route)}};
}

void emit_download_progress(App& app, DownloadProgress p) {
  // Building the JSON or emitting it may throw. The event is then lost, but the caller's download
  // goes on.
  try {
    app.events.emit("download-progress", progress_json(p));
  } catch (...) {
  }
}

void emit_download_status(App& app, const std::string& id, const std::string& status,
                          const std::string& message) {
  DownloadProgress p;
  p.id = id;
  p.status = status;
  p.message = message;
  emit_download_progress(app, std::move(p));
}

CancelFlag register_download(AppState& state, const std::string& id) {
  std::lock_guard lk(state.download_mu);
  // A newer job of the id replaces the older one as the one the page's
  // pause button stops; the older keeps its own flag.
  auto flag = std::make_shared<std::atomic<bool>>(false);
  state.download_flags[id] = flag;
  return flag;
}

void cancel_download(AppState& state, const std::string& id) {
  std::lock_guard lk(state.download_mu);
  auto it = state.download_flags.find(id);
  if (it != state.download_flags.end() && it->second) it->second->store(true);
}

std::optional<DownloadJob> begin_download_job(AppState& state, const std::string& id,
                                              std::chrono::milliseconds wait) {
  std::unique_lock lk(state.download_mu);
  // The deadline is fixed once, so wake-ups caused by jobs of other ids don't lengthen the wait.
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto it = state.download_jobs.find(id);
    if (it == state.download_jobs.end()) break;
    // Only a paused job is on its way out; a running one is left alone.
    bool leaving = it->second && it->second->load();
    if (!leaving || state.download_cv.wait_until(lk, until) == std::cv_status::timeout) {
      // Reached at once when the running job isn't cancelled, or after the deadline. The second
      // look matters for the latter: a job that left just as the time ran out no longer blocks the
      // new one.
      if (state.download_jobs.count(id)) return std::nullopt;
      break;
    }
  }
  auto flag = std::make_shared<std::atomic<bool>>(false);
  state.download_flags[id] = flag;
  state.download_jobs[id] = flag;
  return DownloadJob(&state, id, flag);
}

DownloadJob::DownloadJob(DownloadJob&& o) noexcept
    : state_(o.state_), id_(std::move(o.id_)), cancel_(std::move(o.cancel_)) {
  // A null state_ marks the moved-from object as holding no job, so its destructor returns early
  // and the entry lasts as long as the new owner.
  o.state_ = nullptr;
}

DownloadJob::~DownloadJob() {
  if (!state_) return;
  {
    std::lock_guard lk(state_->download_mu);
    auto it = state_->download_jobs.find(id_);
    // The entry is erased only if it holds this job's own flag; an entry with another flag under
    // the same id stays.
    if (it != state_->download_jobs.end() && it->second == cancel_) state_->download_jobs.erase(it);
  }
  // Waiters for different ids share this condition variable, so all are woken and each checks its
  // own id again.
  state_->download_cv.notify_all();
}

}  // namespace sx
