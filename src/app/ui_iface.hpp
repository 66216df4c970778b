#pragma once
// The small interfaces through which core code reaches the window shell.
// The shell implements them with GTK; tests replace them.
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace sx {

// Posts work to the event-loop (UI) thread.
class UiThread {
 public:
  virtual ~UiThread() = default;
  virtual void post(std::function<void()> fn) = 0;
  virtual bool on_ui_thread() const = 0;
};

// Pushes a named event with a JSON payload to the page. May be called from
// any thread; the shell hops to the UI thread itself.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(const std::string& name, const nlohmann::ordered_json& payload) = 0;
};

struct FileFilter {
  std::string name;                   // e.g. "GGUF"
  std::vector<std::string> patterns;  // e.g. "*.gguf"
};

// Native dialogs. Called from a blocking-pool thread; the call waits (until
// the user answers or the stop is requested) while the UI thread runs the
// dialog. Nothing chosen gives nothing / an empty list.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual std::optional<std::string> pick_file(const std::string& title,
                                               const std::vector<FileFilter>& filters,
                                               std::stop_token stop) = 0;
  virtual std::vector<std::string> pick_files(const std::string& title,
                                              const std::vector<FileFilter>& filters,
                                              std::stop_token stop) = 0;
  virtual std::optional<std::string> pick_folder(const std::string& title,
                                                 std::stop_token stop) = 0;
  // A folder chooser that opens on `start` (the folder in question) rather
  // than wherever the desktop last was.
  virtual std::optional<std::string> pick_folder_in(const std::string& title, const std::string& start,
                                                    std::stop_token stop) {
    (void)start;
    return pick_folder(title, stop);
  }
  virtual std::optional<std::string> save_file(const std::string& title,
                                               const std::string& suggested_name,
                                               std::stop_token stop) = 0;
};

// The web view a command call came from; opaque to the core.
struct WindowRef {
  void* window = nullptr;  // the shell's window, null when none
  bool is_webview_window = true;
};

// Requests on the shell's windows.
class WindowCtl {
 public:
  virtual ~WindowCtl() = default;
  // "light", "dark", or anything else to follow the desktop.
  virtual void set_theme(const WindowRef& w, const std::string& theme) = 0;

  // The main window, for the moments a screenshot or a synthetic click must
  // not see or hit it. Called from worker threads: each waits (bounded) for
  // the UI thread. Nothing when there is no main window or no answer.
  struct MainWindowState {
    bool visible = false;
    bool minimised = false;
  };
  virtual std::optional<MainWindowState> main_window_state() = 0;
  virtual void hide_main_window() = 0;
  virtual void show_main_window() = 0;
};

// Hands links and paths to the desktop. Neither call waits for what it
// starts.
class Opener {
 public:
  virtual ~Opener() = default;
  // Starts the desktop's default handler for a URL or a path; the error text
  // when none could be started.
  virtual std::optional<std::string> open(const std::string& target) = 0;
  // Shows a file selected in its folder in the file manager; the error text
  // when that cannot be done.
  virtual std::optional<std::string> reveal(const std::string& path) = 0;
};

}  // namespace sx
