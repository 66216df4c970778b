#include "server/spawn.hpp"

#include <netdb.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "app/ui_iface.hpp"
#include "server/engine_pidfile.hpp"
#include "server/launch_args.hpp"
#include "util/atomic_file.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace sx {
namespace {

constexpr const char* kKeyFile = "server-api-key";

struct Filtered {
  ArgList args;
  std::vector<std::string> notes;
};

// The plan's options the installed engine does not know are left out (with a
// note each); "--no-mmap" becomes the newer "--load-mode none" where the
// engine has it.
Filtered filter_plan_args(const ArgList& plan, const std::string& help) {
  Filtered f;
  if (help.find("--port") == std::string::npos) {
    f.args = plan;
    return f;
  }
  for (size_t i = 0; i < plan.size();) {
    const std::string& e = plan[i];
    bool has_value = i + 1 < plan.size() && (plan[i + 1].empty() || plan[i + 1][0] != '-');
    if (e == "--no-mmap") {
      if (help_lists_flag(help, "--load-mode")) f.args.insert(f.args.end(), {"--load-mode", "none"});
      else if (help_lists_flag(help, "--no-mmap")) f.args.push_back("--no-mmap");
      ++i;
    } else if (!e.empty() && e[0] == '-') {
      size_t unit = has_value ? 2 : 1;
      if (help_lists_flag(help, e)) {
        f.args.insert(f.args.end(), plan.begin() + static_cast<std::ptrdiff_t>(i),
                      plan.begin() + static_cast<std::ptrdiff_t>(i + unit));
      } else {
        f.notes.push_back("[启动器] 当前引擎不支持参数 " + e + "，已自动跳过");
      }
      i += unit;
    } else {
      f.args.push_back(e);
      if (has_value) f.args.push_back(plan[i + 1]);
      i += has_value ? 2 : 1;
    }
  }
  return f;
}

std::vector<std::pair<std::string, std::string>> level_env(std::uint8_t level) {
  std::vector<std::pair<std::string, std::string>> env;
  if (level >= 1) {
    env.emplace_back("GGML_VK_DISABLE_COOPMAT", "1");
    env.emplace_back("GGML_VK_DISABLE_COOPMAT2", "1");
  }
  if (level >= 3) {
    env.emplace_back("GGML_CUDA_DISABLE_GRAPHS", "1");
    env.emplace_back("GGML_VK_DISABLE_INTEGER_DOT_PRODUCT", "1");
  }
  if (level >= 5) {
    env.emplace_back("GGML_CUDA_FORCE_CUBLAS", "1");
    env.emplace_back("GGML_VK_DISABLE_F16", "1");
  }
  return env;
}

std::string random_key() {
  unsigned char b[24];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n <= 0) return {};
    got += static_cast<size_t>(n);
  }
  std::string key = "sx-";
  char h[3];
  for (unsigned char c : b) {
    std::snprintf(h, sizeof h, "%02x", c);
    key += h;
  }
  return key;
}

}  // namespace

std::string quote_for_display(const std::string& e) {
  return e.find(' ') != std::string::npos ? "\"" + e + "\"" : e;
}

bool port_is_free(const std::string& address, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(address.c_str(), std::to_string(port).c_str(), &hints, &res) != 0 || !res)
    return false;
  bool ok = false;
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ok = ::bind(fd, res->ai_addr, res->ai_addrlen) == 0 && ::listen(fd, 128) == 0;
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return ok;
}

std::string server_api_key(const std::filesystem::path& dir) {
  auto p = dir / kKeyFile;
  if (auto old = read_file(p)) {
    std::string k = trim_ascii(*old);
    if (!k.empty()) return k;
  }
  std::string key = random_key();
  if (key.empty()) return {};
  WriteOptions wo;
  wo.mode = 0600;
  if (!write_file_atomic(p, key, wo)) return {};
  return key;
}

LlamaCommand llama_command(const SpawnRequest& req, const std::string& help, const std::string& key,
                           const std::filesystem::path& key_dir) {
  LlamaCommand out;
  Filtered f = filter_plan_args(req.plan_args, help);
  out.notes = std::move(f.notes);
  // The lines the start reads (layers placed, context allocated, the loading
  // stages) come only at this verbosity; the log keeps its last lines only.
  if (help_lists_flag(help, "-lv")) f.args.insert(f.args.end(), {"-lv", "4"});
  out.reads_whole_file = std::ranges::any_of(
      f.args, [](const std::string& e) { return e == "--no-mmap" || e == "--load-mode"; });

  ArgList& argv = out.argv;
  argv = {"-m", req.model_path};
  if (req.mmproj) argv.insert(argv.end(), {"--mmproj", *req.mmproj});
  ArgList merged = merge_custom_args(f.args, req.custom_args);
  argv.insert(argv.end(), merged.begin(), merged.end());
  // A server open to the network answers only those who hold the key; a
  // browser page answers only from our own page's origin.
  if (req.lan_access) {
    // On the command line every local user could read it through ps.
    if (help_lists_flag(help, "--api-key-file"))
      argv.insert(argv.end(), {"--api-key-file", (key_dir / kKeyFile).string()});
    else
      argv.insert(argv.end(), {"--api-key", key});
    // The model list would show the full path (the home folder) to the
    // network; the file name is all a client needs.
    if (help_lists_flag(help, "--alias"))
      argv.insert(argv.end(), {"--alias", std::filesystem::path(req.model_path).filename().string()});
  }
  if (help_lists_flag(help, "--cors-origins")) argv.insert(argv.end(), {"--cors-origins", kPageOrigin});
  argv.insert(argv.end(), {"--host", req.lan_access ? "0.0.0.0" : "127.0.0.1", "--port",
                           std::to_string(req.port)});

  out.command = "llama-server";
  for (size_t i = 0; i < argv.size(); ++i) {
    bool secret = i > 0 && argv[i - 1] == "--api-key";
    out.command += " " + (secret ? std::string("******") : quote_for_display(argv[i]));
  }
  return out;
}

std::expected<std::string, std::string> spawn_llama_server(EventSink& events,
                                                           std::shared_ptr<ServerSlot> slot,
                                                           std::shared_ptr<ServerLog> log,
                                                           const SpawnRequest& req) {
  kill_server_child(*slot);
  log->clear();

  std::string help = llama_help_text(req.engine_path, kHelpReadLimit, req.stop);
  const std::filesystem::path own_dir = req.key_dir.empty() ? data_dir() : req.key_dir;
  std::string key;
  if (req.lan_access) {
    key = server_api_key(own_dir);
    if (key.empty()) return std::unexpected("启动 llama-server 失败：无法生成访问密钥");
  }
  LlamaCommand lc = llama_command(req, help, key, own_dir);
  for (auto& n : lc.notes) server_log_note(&events, *log, n);
  const ArgList& argv = lc.argv;
  const std::string& command = lc.command;

  auto engine = std::filesystem::path(req.engine_path);
  auto folder = engine.parent_path();
  std::string label = folder.has_filename() ? utf8_lossy(folder.filename().string()) : std::string();
  ProcessSpec how;
  how.program = req.engine_path;
  how.args = argv;
  how.env_set = level_env(req.level);
  // After an abort the engine would print a long backtrace that pushes the
  // cause out of the lines the diagnosis reads.
  how.env_set.emplace_back("GGML_NO_BACKTRACE", "1");
  how.die_with_parent = true;
  if (!folder.empty()) how.cwd = folder.string();
  server_log_note(&events, *log, "[Sarvenix] 引擎 " + label + " · 兼容级别 " + std::to_string(req.level));

  std::expected<std::shared_ptr<Child>, std::string> child;
  try {
    // The end of its output is how a start learns soonest that the engine died.
    child = Child::spawn(how, server_log_pump(&events, log), server_log_pump(&events, log), Child::LineEnd::Lf,
                         [log] { log->signal(); });
  } catch (const std::system_error& e) {
    // No reader thread could be made: the child was stopped with its handle.
    child = std::unexpected(std::string(e.what()));
  }
  if (!child) {
    // The process layer names the program first; the user needs the reason.
    std::string why = child.error();
    if (why.starts_with(req.engine_path + ": ")) why = why.substr(req.engine_path.size() + 2);
    return std::unexpected("启动 llama-server 失败：" + why);
  }
  (*child)->close_stdin();
  record_engine_pid(own_dir, (*child)->pid());

  ServerProc p;
  p.model_path = req.model_path;
  p.model_name = req.model_name;
  p.command = command;
  p.started = std::chrono::steady_clock::now();
  p.total_bytes = req.bytes_to_load;
  p.child = *child;
  p.port = req.port;
  p.api_key = key;
  p.reads_whole_file = lc.reads_whole_file;
  std::optional<ServerProc> displaced;
  {
    std::lock_guard lk(slot->mu);
    displaced.swap(slot->proc);
    slot->proc = std::move(p);
  }
  // Another start filled the slot meanwhile: its engine must not keep running
  // unowned.
  if (displaced && displaced->child) displaced->child->kill_and_wait();
  return command;
}

}  // namespace sx
