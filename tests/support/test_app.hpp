#pragma once
// Stand-ins for the shell's facilities, and a temporary folder, for tests.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/app.hpp"

namespace sx::test {

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return p_; }
  std::filesystem::path operator/(const std::string& s) const { return p_ / s; }

 private:
  std::filesystem::path p_;
};

struct RecordedEvent {
  std::string name;
  nlohmann::json payload;
};

class RecordingEvents : public EventSink {
 public:
  void emit(const std::string& name, const nlohmann::ordered_json& payload) override;
  std::vector<RecordedEvent> all();
  std::vector<RecordedEvent> named(const std::string& name);
  // Waits (bounded) until an event satisfies the test.
  bool wait_for(const std::function<bool(const RecordedEvent&)>& pred,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
};

// Runs posted work at once on the caller's thread.
class InlineUi : public UiThread {
 public:
  void post(std::function<void()> fn) override { fn(); }
  bool on_ui_thread() const override { return true; }
};

// Answers every dialog with what the test put in.
class ScriptedDialogs : public Dialogs {
 public:
  std::optional<std::string> next_file, next_folder, next_save;
  std::vector<std::string> next_files;
  std::vector<std::pair<std::string, std::string>> saves;  // title and proposed name of each save dialog
  std::optional<std::string> pick_file(const std::string&, const std::vector<FileFilter>&,
                                       std::stop_token) override { return next_file; }
  std::vector<std::string> pick_files(const std::string&, const std::vector<FileFilter>&,
                                      std::stop_token) override { return next_files; }
  std::optional<std::string> pick_folder(const std::string&, std::stop_token) override {
    return next_folder;
  }
  std::vector<std::string> folder_starts;  // where each folder chooser opened
  std::optional<std::string> pick_folder_in(const std::string& title, const std::string& start,
                                            std::stop_token stop) override {
    folder_starts.push_back(start);
    return pick_folder(title, stop);
  }
  std::optional<std::string> save_file(const std::string& title, const std::string& name,
                                       std::stop_token) override {
    saves.emplace_back(title, name);
    return next_save;
  }
};

class RecordingOpener : public Opener {
 public:
  std::vector<std::string> opened, revealed;
  std::optional<std::string> fail;  // the error every call answers, when set
  std::optional<std::string> open(const std::string& target) override {
    opened.push_back(target);
    return fail;
  }
  std::optional<std::string> reveal(const std::string& path) override {
    revealed.push_back(path);
    return fail;
  }
};

class RecordingWindows : public WindowCtl {
 public:
  std::vector<std::string> themes;
  void set_theme(const WindowRef&, const std::string& theme) override { themes.push_back(theme); }
  // The main window as the test sets it; hide/show are recorded and change it.
  std::mutex mu;
  std::optional<MainWindowState> state;
  std::vector<std::string> requests;  // "hide" / "show" in order
  std::optional<MainWindowState> main_window_state() override {
    std::lock_guard lk(mu);
    return state;
  }
  void hide_main_window() override {
    std::lock_guard lk(mu);
    requests.push_back("hide");
    if (state) state->visible = false;
  }
  void show_main_window() override {
    std::lock_guard lk(mu);
    requests.push_back("show");
    if (state) state->visible = true;
  }
};

// A whole application handle with stand-ins, for command tests.
struct TestApp {
  explicit TestApp(Settings s = Settings{});
  ~TestApp();
  AppState state;
  Runtime rt;
  RecordingEvents events;
  InlineUi ui;
  ScriptedDialogs dialogs;
  RecordingOpener opener;
  RecordingWindows windows;
  App app;
};

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value);
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The folder of test programs built beside the tests (stand-ins).
std::filesystem::path test_bin_dir();
std::filesystem::path source_dir();

}  // namespace sx::test
