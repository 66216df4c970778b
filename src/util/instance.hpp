#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

namespace sx {

// One program per data folder. The first copy holds a lock file in the data
// folder and listens on a socket next to it; a later start on the same
// folder asks that copy to come to the front and then ends.
class InstanceGuard {
 public:
  enum class Role {
    kFirst,    // this process runs the data folder; listen_fd() is open
    kOther,    // another process runs it and was asked to show its window
    kUnknown,  // no lock could be taken or checked: run without the guard
  };

  // Takes the lock in `dir` or reaches its holder. `wait` bounds the talk
  // with a holder that is still starting or hangs. `startup_id`: the
  // launcher's start-up notice this start came with (DESKTOP_STARTUP_ID),
  // handed to the holder, which shows its window with it.
  static InstanceGuard claim(const std::filesystem::path& dir,
                             std::chrono::milliseconds wait = std::chrono::seconds(5),
                             const std::string& startup_id = "");
  InstanceGuard(InstanceGuard&&) noexcept;
  InstanceGuard& operator=(InstanceGuard&&) = delete;
  ~InstanceGuard();

  Role role() const { return role_; }
  // Why the guard is off, for kUnknown; for kOther, whether the holder answered.
  const std::string& note() const { return note_; }
  // For kOther: the holder answered a request that carried the start-up id,
  // and so completes the launcher's notice. False for an id it could not be
  // handed (not one as the protocol has them) and for a holder that did not
  // answer: then the notice is this process's to complete.
  bool handed_startup_id() const { return handed_id_; }
  // The listening socket of the first copy, non-blocking; -1 otherwise.
  int listen_fd() const { return listen_fd_; }
  // Takes one waiting request off the socket; when it asks for the window,
  // the start-up id it came with (empty for none). Never blocks for long.
  std::optional<std::string> take_request();

 private:
  InstanceGuard() = default;
  Role role_ = Role::kUnknown;
  std::string note_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  bool handed_id_ = false;
  std::filesystem::path sock_;
};

}  // namespace sx
