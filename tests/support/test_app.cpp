#include "support/test_app.hpp"

#include <unistd.h>

#include <cstdlib>

namespace sx::test {

TempDir::TempDir() {
  const char* t = std::getenv("TMPDIR");
  std::string tmpl = std::string(t && *t ? t : "/tmp") + "/sx-test-XXXXXX";
  char* p = ::mkdtemp(tmpl.data());
  p_ = p ? std::filesystem::path(p) : std::filesystem::temp_directory_path();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Give back write access first, so folders a test made read-only go too.
  for (auto it = std::filesystem::recursive_directory_iterator(p_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(p_, ec);
}

void RecordingEvents::emit(const std::string& name, const nlohmann::ordered_json& payload) {
  std::lock_guard lk(mu_);
  // The payload becomes plain json, which sorts its keys, so the sender's key order is lost.
  events_.push_back({name, payload});
  cv_.notify_all();
}

std::vector<RecordedEvent> RecordingEvents::all() {
  std::lock_guard lk(mu_);
  return events_;
}

std::vector<RecordedEvent> RecordingEvents::named(const std::string& name) {
  std::lock_guard lk(mu_);
  std::vector<RecordedEvent> out;
  for (auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

bool RecordingEvents::wait_for(const std::function<bool(const RecordedEvent&)>& pred,
                               std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  // Events recorded before the call count too. pred runs with mu_ held, so it must not call back
  // into this recorder.
  return cv_.wait_for(lk, limit, [&] {
    for (auto& e : events_)
      if (pred(e)) return true;
    return false;
  });
}

TestApp::TestApp(Settings s)
    : state(std::move(s)), app{state, rt, events, ui, dialogs, opener, windows} {}

TestApp::~TestApp() { rt.shutdown(); }

ScopedEnv::ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
  // Copied into a string, since setenv may invalidate the pointer getenv gave.
  if (const char* v = std::getenv(name)) old_ = v;
  if (value) ::setenv(name, value->c_str(), 1);
  else ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

std::filesystem::path test_bin_dir() {
  const char* d = std::getenv("SX_TEST_BIN_DIR");
  return d ? d : ".";
}

std::filesystem::path source_dir() {
  const char* d = std::getenv("SX_SOURCE_DIR");
  return d ? d : ".";
}

}  // namespace sx::test
