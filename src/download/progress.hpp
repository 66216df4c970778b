#pragma once
// Progress records of downloads, their event, and the cancel flags kept per
// progress id.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

namespace sx {

struct App;
struct AppState;

// The payload of "download-progress".
struct DownloadProgress {
  std::string id;
  std::string status;  // "downloading", "done", "cancelled", "error", "reset"
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  double speed = 0;
  unsigned file_index = 0;
  unsigned file_count = 0;
  std::string message;
  std::string route;
};

// What stays the same over the records of one download call.
struct ProgressContext {
  std::string id;
  unsigned file_count = 0;
  std::string route;
};

using ProgressSink = std::function<void(DownloadProgress)>;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

DownloadProgress make_progress(const ProgressContext& ctx, std::string status, std::uint64_t done,
                               std::uint64_t total, double speed, unsigned file_index,
                               std::string message);

// The record as the page receives it.
nlohmann::ordered_json progress_json(const DownloadProgress& p);

// Publishes "download-progress"; a failure to publish is ignored.
void emit_download_progress(App& app, DownloadProgress p);
// A status-only record ("error" with the failure text, or "reset").
void emit_download_status(App& app, const std::string& id, const std::string& status,
                          const std::string& message);

// A fresh cancel flag for a download under `id`; it replaces the flag of an
// older job of the id, so a cancel reaches only the newest job.
CancelFlag register_download(AppState& state, const std::string& id);
// Raises the flag under `id`; an unknown id changes nothing.
void cancel_download(AppState& state, const std::string& id);

// A job's hold on its progress id: while it lives, the id has its running
// job, and ending it lets the next job of the id in.
class DownloadJob {
 public:
  DownloadJob(DownloadJob&& o) noexcept;
  DownloadJob(const DownloadJob&) = delete;
  DownloadJob& operator=(const DownloadJob&) = delete;
  DownloadJob& operator=(DownloadJob&&) = delete;
  ~DownloadJob();
  const CancelFlag& cancel() const { return cancel_; }

 private:
  friend std::optional<DownloadJob> begin_download_job(AppState&, const std::string&,
                                                       std::chrono::milliseconds);
  DownloadJob(AppState* state, std::string id, CancelFlag cancel)
      : state_(state), id_(std::move(id)), cancel_(std::move(cancel)) {}
  AppState* state_;
  std::string id_;
  CancelFlag cancel_;
};

// Starts a job under `id` with a fresh cancel flag (as register_download),
// unless a job of that id is still running: then nothing, and the running
// job keeps its flag, so the pause button still stops it. A running job
// that has been paused is waited for up to `wait` while it lets go.
std::optional<DownloadJob> begin_download_job(AppState& state, const std::string& id,
                                              std::chrono::milliseconds wait);

}  // namespace sx
