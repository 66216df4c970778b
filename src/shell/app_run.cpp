#include <pthread.h>
#include <unistd.h>

#include <glib-unix.h>

#include <algorithm>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "app/autostart.hpp"
#include "app/settings_store.hpp"
#include "app/startup.hpp"
#include "shell/app_icon.hpp"
#include "shell/app_run.hpp"
#include "shell/dialog_lang.hpp"
#include "shell/shell.hpp"
#include "shell/terminal_text.hpp"
#include "util/group_watch.hpp"
#include "util/instance.hpp"
#include "util/paths.hpp"
#include "util/process.hpp"
#include "util/terminal_relay.hpp"
#include "util/text.hpp"

namespace sx {

namespace {

[[noreturn]] void fatal(const std::string& why) {
  std::fprintf(stderr, shell::terminal_text("启动失败：%s\n").c_str(), why.c_str());
  std::exit(1);
}

// Builds the shell context on a thread with an 8 MiB stack.
std::optional<shell::ShellContext> context_on_big_stack(std::string* error) {
  struct Job {
    std::optional<shell::ShellContext> ctx;
    std::string error;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t th;
  int rc = pthread_create(
      &th, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        j->ctx = shell::build_shell_context(&j->error);
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    *error = "cannot start the context thread: " + errno_text(rc);
    return std::nullopt;
  }
  pthread_join(th, nullptr);
  if (!job.ctx) *error = job.error;
  return std::move(job.ctx);
}

// Says on standard error what will go wrong later, while no window exists.
void check_data_dir() {
  auto d = data_dir();
  std::error_code ec;
  if (!std::filesystem::is_directory(d, ec)) {
    std::fprintf(stderr, shell::terminal_text("Sarvenix：无法创建数据文件夹 %s，设置将无法保存\n").c_str(), path_text(d).c_str());
    return;
  }
  if (::access(d.c_str(), W_OK) != 0)
    std::fprintf(stderr, shell::terminal_text("Sarvenix：数据文件夹 %s 不可写（%s），设置将无法保存\n").c_str(),
                 path_text(d).c_str(), errno_text(errno).c_str());
}

// While no other thread runs: the user's own LANGUAGE, which children get
// back, and the locale the dialogs' language switch needs (set here, as
// GTK would set it later, so that GTK leaves it alone).
void prepare_locale() {
  const char* lang = std::getenv("LANGUAGE");
  set_inherited_language(lang ? std::optional<std::string>(lang) : std::nullopt);
  std::setlocale(LC_ALL, "");
  gtk_disable_setlocale();
  shell::prepare_dialog_language();
}

}  // namespace

void run_until_closed(App& app, shell::Shell& sh) {
  sh.run();
  // The window is gone: stop every child; nothing is saved.
  app_exit_cleanup(app.state);
}

[[noreturn]] void app_run(int argc, char** argv) {
  // Before anything else, while no other thread runs: a signal to the job
  // this program was started in (Ctrl+C, a closed terminal's hang-up) must
  // reach this program alone, not the page's processes it starts.
  relay_terminal_signals();
  // Ended politely by these, unless started to ignore one (nohup's SIGHUP,
  // so that the window outlives its terminal): read before any library
  // sets a handler of its own.
  std::vector<int> ending_signals;
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    if (!signal_ignored(sig)) ending_signals.push_back(sig);
  std::vector<std::string> args(argv + 1, argv + argc);
  shell::Options opt;
  opt.autostart = started_with_autostart(args);
  opt.automation = std::find(args.begin(), args.end(), "--automation") != args.end();
  prepare_locale();

  check_data_dir();
  // Two copies on one data folder would overwrite each other's settings:
  // a later start shows the running window instead.
  // A launcher's start-up notice goes to the running copy, which shows its
  // window with it and completes the notice.
  const char* startup_id = std::getenv("DESKTOP_STARTUP_ID");
  auto guard_slot = std::make_unique<InstanceGuard>(
      InstanceGuard::claim(data_dir(), std::chrono::seconds(5), startup_id ? startup_id : ""));
  InstanceGuard& guard = *guard_slot;
  if (guard.role() == InstanceGuard::Role::kOther) {
    if (guard.note().empty()) {
      std::fputs(shell::terminal_text("Sarvenix 已在运行，已切换到它的窗口\n").c_str(), stderr);
    } else {
      std::fprintf(stderr, shell::terminal_text("Sarvenix 已在运行（数据文件夹 %s），但它没有回应\n").c_str(),
                   path_text(data_dir()).c_str());
    }
    // A notice the running copy did not take (it did not answer, or the id
    // was no id as the protocol has them, with spaces say) is completed
    // here: otherwise the launcher's busy pointer runs until its own
    // time-out. GDK writes the id into the message with its spaces, quotes
    // and backslashes escaped.
    if (startup_id && *startup_id && !guard.handed_startup_id() && gtk_init_check(&argc, &argv)) {
      gdk_notify_startup_complete_with_id(startup_id);
      gdk_display_flush(gdk_display_get_default());
    }
    std::exit(0);
  }
  // The watcher that ends what our children start is a copy of this
  // process: made now, before the window's libraries fill the memory.
  start_group_watcher();
  if (guard.role() == InstanceGuard::Role::kUnknown)
    std::fprintf(stderr, shell::terminal_text("Sarvenix：无法锁定数据文件夹（%s），请勿同时开两个\n").c_str(), guard.note().c_str());
  Settings settings = load_settings();
  seed_process_values(settings);
  AppState state(std::move(settings));

  std::string err;
  auto ctx = context_on_big_stack(&err);
  if (!ctx) fatal(err);

  if (!gtk_init_check(&argc, &argv)) fatal("cannot open the display (is DISPLAY set?)");
  shell::GtkUi::mark_ui_thread();

  Runtime rt;
  shell::GtkUi ui;
  auto sh = std::make_unique<shell::Shell>(std::move(*ctx), opt);
  App app{state, rt, *sh, ui, *sh, *sh, *sh};
  if (!sh->setup(app, &err)) fatal(err);
  // An existing start-at-login entry follows the program wherever it now
  // is, with the mark as its icon.
  (void)shell::write_mark_file(autostart_icon_path().string());
  refresh_autostart_entry();
  start_background_tasks(app);
  if (guard.listen_fd() >= 0) {
    struct Asked {
      InstanceGuard* guard;
      shell::Shell* sh;
    };
    static Asked asked{&guard, sh.get()};
    g_unix_fd_add(guard.listen_fd(), G_IO_IN, [](gint, GIOCondition, gpointer p) -> gboolean {
      auto* a = static_cast<Asked*>(p);
      if (auto startup_id = a->guard->take_request()) a->sh->present(*startup_id);
      return G_SOURCE_CONTINUE;
    }, &asked);
  }
  // A polite stop from outside still ends every child, after the last chat
  // save, as the close button does.
  for (int sig : ending_signals)
    g_unix_signal_add(sig, [](gpointer p) -> gboolean {
      static_cast<shell::Shell*>(p)->close_from_outside();
      return G_SOURCE_CONTINUE;
    }, sh.get());
  run_until_closed(app, *sh);
  guard_slot.reset();  // removes the socket while the lock is still ours
  std::_Exit(0);
}

}  // namespace sx
