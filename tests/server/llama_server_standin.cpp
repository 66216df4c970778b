// A stand-in for the llama.cpp inference server, for tests. It takes the
// engine's arguments, writes log lines the way the engine does (every line on
// standard error, a time and a level letter first), refuses connections while
// it starts, answers /health 503 while it "loads" and 200 afterwards, and
// streams chat answers as server-sent events.
//
// A test chooses the behaviour through the environment (all optional):
//   FAKE_LLAMA_LINES_FILE      bytes written to standard error as they are, first thing
//   FAKE_LLAMA_EXIT            exit with this code right after those bytes
//   FAKE_LLAMA_EXIT_AFTER_FILE with FAKE_LLAMA_EXIT: exit only once this file exists (waits
//                              at most 60 s), so a test can choose the moment it goes
//   FAKE_LLAMA_HANG            "1": hang right after those bytes, silent
//   FAKE_LLAMA_SIGNAL          kill itself with this signal right after those bytes
//   FAKE_LLAMA_BIND_DELAY_MS   refuse connections this long before binding (default 0)
//   FAKE_LLAMA_BIND_AFTER_FILE bind only once this file exists (waits at most 60 s), so
//                              a test can take the port between the check and the bind
//   FAKE_LLAMA_UNBOUND_MS      after it failed to bind, linger this long before exiting,
//                              as the engine does while it tears down
//   FAKE_LLAMA_LOAD_MS         answer 503 this long before the model is "loaded" (default 100)
//   FAKE_LLAMA_EARLY_LISTEN    "1": once bound, say the HTTP server listens (before loading),
//                              as the engine does
//   FAKE_LLAMA_STALL           "1": never finish loading and print nothing more
//   FAKE_LLAMA_FIT_STALL       "1": the same, only when started with "--fit on"
//   FAKE_LLAMA_MMPROJ_REJECT   "1": with --mmproj, reject the projector and exit 1
//   FAKE_LLAMA_SPEC_REJECT     "1": with --spec-type, fail to set up the draft and exit 1
//   FAKE_LLAMA_HEALTH_STATUS   status /health answers once loaded (default 200)
//   FAKE_LLAMA_GPU_LAYERS      with -ngl: layers "offloaded" (printed with -lv 4)
//   FAKE_LLAMA_CRASH_AFTER_MS  once it has told a health check that it is ready, wait
//                              this long, then crash
//   FAKE_LLAMA_CRASH_LINES_FILE  bytes written to standard error before the crash
//   FAKE_LLAMA_CRASH_CODE      exit code of the crash (default 1)
//   FAKE_LLAMA_CRASH_SIGNAL    end the crash by this signal instead
//   FAKE_LLAMA_ANSWER          the text a chat answers (default "你好！")
//   FAKE_LLAMA_TOKEN_MS        stream the answer one character every this many ms,
//                              as a model generates it (default 0: all at once)
//   FAKE_LLAMA_STREAM_ERROR    end the streamed answer with an error event holding
//                              this message (as the engine does for an answer it
//                              cannot go on with) instead of its end
//   FAKE_LLAMA_HELP_FILE       --help prints this file instead of the built-in list
//   FAKE_LLAMA_HELP_DROP       comma-separated options left out of the built-in help
//                              (and then refused as invalid arguments)
//   FAKE_LLAMA_HELP_HANG       "1": --help never ends
//   FAKE_LLAMA_HELP_COUNT_FILE a line is appended to it at each --help
//   FAKE_LLAMA_DEVICES         ";"-separated device lines for --list-devices
//   FAKE_LLAMA_BIND_HOST       bind here whatever --host says (tests stay on loopback)
//   FAKE_LLAMA_RECORD_FILE     argv (one element per NUL), then the GGML_ switches
//                              and the working folder, written at start
//   FAKE_LLAMA_ABORT           once the model is opened, log this text as an error
//                              and abort; like the engine, a backtrace of 40+ lines
//                              comes first unless GGML_NO_BACKTRACE is set
//
// As the engine does, it maps the model file and touches its pages while
// loading (or reads it whole with --no-mmap / --load-mode none), prints the
// loading details only at -lv 4, takes the key from --api-key-file, and
// names the model by --alias (else its path) in /v1/models.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace {

using Clock = std::chrono::steady_clock;
const Clock::time_point t0 = Clock::now();

std::string env(const char* name, const std::string& def = "") {
  const char* v = std::getenv(name);
  return v ? std::string(v) : def;
}
long env_num(const char* name, long def) {
  std::string v = env(name);
  return v.empty() ? def : std::strtol(v.c_str(), nullptr, 10);
}

std::string read_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void raw_err(const std::string& bytes) {
  if (!bytes.empty()) {
    (void)!::write(2, bytes.data(), bytes.size());
  }
}

// "0.00.396.704 I srv  llama_server: ..." : minutes, seconds, ms, µs.
void log(char level, const std::string& text) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count();
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%ld.%02ld.%03ld.%03ld", static_cast<long>(us / 60000000),
                static_cast<long>(us / 1000000 % 60), static_cast<long>(us / 1000 % 1000),
                static_cast<long>(us % 1000));
  raw_err(std::string(stamp) + " " + level + " " + text + "\n");
}

// Options the engine knows: name → takes a value.
const std::vector<std::pair<std::string, bool>> kOptions = {
    {"-h", false}, {"--help", false}, {"--version", false}, {"--list-devices", false},
    {"-m", true}, {"--model", true}, {"--mmproj", true}, {"--host", true}, {"--port", true},
    {"-ngl", true}, {"--n-gpu-layers", true}, {"--gpu-layers", true},
    {"--n-cpu-moe", true}, {"-ncmoe", true}, {"--cpu-moe", false}, {"-cmoe", false},
    {"-c", true}, {"--ctx-size", true}, {"-np", true}, {"--parallel", true},
    {"-fa", true}, {"--flash-attn", true}, {"--jinja", false}, {"--no-jinja", false},
    {"-ctk", true}, {"--cache-type-k", true}, {"-ctv", true}, {"--cache-type-v", true},
    {"-b", true}, {"--batch-size", true}, {"-ub", true}, {"--ubatch-size", true},
    {"-t", true}, {"--threads", true}, {"--mmap", false}, {"--no-mmap", false},
    {"--load-mode", true}, {"-fit", true}, {"--fit", true}, {"--fit-target", true},
    {"--fit-ctx", true}, {"-dev", true}, {"--device", true}, {"--cache-reuse", true},
    {"--spec-type", true}, {"--spec-draft-n-max", true}, {"--spec-ngram-mod-n-match", true},
    {"--spec-ngram-mod-n-min", true}, {"--spec-ngram-mod-n-max", true}, {"--temp", true},
    {"-lv", true}, {"--verbosity", true}, {"--api-key", true}, {"--api-key-file", true},
    {"-a", true}, {"--alias", true}, {"--cors-origins", true},
    {"-ot", true}, {"--override-tensor", true}, {"-sm", true}, {"--split-mode", true},
};

std::set<std::string> dropped_options() {
  std::set<std::string> out;
  std::stringstream ss(env("FAKE_LLAMA_HELP_DROP"));
  std::string item;
  while (std::getline(ss, item, ','))
    if (!item.empty()) out.insert(item);
  return out;
}

std::string builtin_help() {
  auto drop = dropped_options();
  std::string h = "----- common params -----\n\n";
  for (auto& [name, val] : kOptions) {
    if (drop.count(name)) continue;
    h += name + (val ? " N" : "") + "                    (see the engine's manual)\n";
  }
  if (!drop.count("--spec-type")) h += "    speculative kinds: none, ngram-mod, draft-mtp\n";
  return h;
}

int do_help() {
  if (auto f = env("FAKE_LLAMA_HELP_COUNT_FILE"); !f.empty()) {
    std::ofstream(f, std::ios::app) << "help\n";
  }
  if (env("FAKE_LLAMA_HELP_HANG") == "1") {
    for (;;) ::pause();
  }
  std::string h = env("FAKE_LLAMA_HELP_FILE").empty() ? builtin_help()
                                                      : read_file(env("FAKE_LLAMA_HELP_FILE"));
  std::fwrite(h.data(), 1, h.size(), stdout);
  return 0;
}

std::string json_escape(const std::string& s) {
  std::string o;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') { o += '\\'; o += static_cast<char>(c); }
    else if (c == '\n') o += "\\n";
    else if (c < 0x20) { char b[8]; std::snprintf(b, sizeof b, "\\u%04x", c); o += b; }
    else o += static_cast<char>(c);
  }
  return o;
}

// UTF-8 characters of a text, one per element.
std::vector<std::string> utf8_chars(const std::string& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// Until a test creates the file, at most 60 s.
void wait_for_file(const std::string& f) {
  for (int i = 0; i < 6000 && ::access(f.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

[[noreturn]] void die(int code) {
  std::fflush(stdout);
  std::_Exit(code);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  for (auto& a : args) {
    if (a == "--version") {
      raw_err("version: 0.1.1-dev (build 10470, commit 34af94cd9)\nbuilt with GNU 12.2.0 for Linux x86_64\n");
      return 0;
    }
    if (a == "--help" || a == "-h") return do_help();
    if (a == "--list-devices") {
      std::string out = "Available devices:\n";
      std::string devs = env("FAKE_LLAMA_DEVICES");
      if (devs.empty()) out += "  (none)\n";
      std::stringstream ss(devs);
      std::string d;
      while (std::getline(ss, d, ';')) out += "  " + d + "\n";
      std::fwrite(out.data(), 1, out.size(), stdout);
      return 0;
    }
  }

  if (auto f = env("FAKE_LLAMA_RECORD_FILE"); !f.empty()) {
    std::ofstream o(f, std::ios::binary);
    for (auto& a : args) o << a << '\0';
    o << '\n';
    for (const char* k : {"GGML_VK_DISABLE_COOPMAT", "GGML_VK_DISABLE_COOPMAT2",
                          "GGML_CUDA_DISABLE_GRAPHS", "GGML_VK_DISABLE_INTEGER_DOT_PRODUCT",
                          "GGML_CUDA_FORCE_CUBLAS", "GGML_VK_DISABLE_F16"})
      if (std::getenv(k)) o << k << "=" << std::getenv(k) << "\n";
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd)) o << "CWD=" << cwd << "\n";
    o << "STDIN_EOF=" << (::read(0, cwd, 1) == 0 ? "1" : "0") << "\n";
  }

  if (auto f = env("FAKE_LLAMA_LINES_FILE"); !f.empty()) raw_err(read_file(f));
  if (auto c = env("FAKE_LLAMA_EXIT"); !c.empty()) {
    if (auto f = env("FAKE_LLAMA_EXIT_AFTER_FILE"); !f.empty()) wait_for_file(f);
    die(std::atoi(c.c_str()));
  }
  if (env("FAKE_LLAMA_HANG") == "1") {
    for (;;) ::pause();
  }
  if (auto s = env("FAKE_LLAMA_SIGNAL"); !s.empty()) {
    ::signal(std::atoi(s.c_str()), SIG_DFL);
    ::raise(std::atoi(s.c_str()));
    die(99);
  }

  // Arguments, checked against the options this build lists.
  auto drop = dropped_options();
  std::map<std::string, bool> known;
  for (auto& [n, v] : kOptions)
    if (!drop.count(n)) known[n] = v;
  std::map<std::string, std::string> opt;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i], v;
    auto eq = a.find('=');
    if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
      v = a.substr(eq + 1);
      a = a.substr(0, eq);
    }
    auto it = known.find(a);
    if (it == known.end()) {
      raw_err("error: invalid argument: " + args[i] + "\n");
      die(1);
    }
    if (it->second && eq == std::string::npos) {
      if (i + 1 >= args.size()) {
        raw_err("error: expected value for argument: " + a + "\n");
        die(1);
      }
      v = args[++i];
    }
    opt[a] = v;
  }
  const bool verbose = opt.count("-lv") && std::atoi(opt["-lv"].c_str()) >= 4;
  const std::string host = opt.count("--host") ? opt["--host"] : "127.0.0.1";
  const int port = opt.count("--port") ? std::atoi(opt["--port"].c_str()) : 8080;
  std::string api_key = opt.count("--api-key") ? opt["--api-key"] : "";
  if (opt.count("--api-key-file")) {
    std::string k = read_file(opt["--api-key-file"]);
    k = k.substr(0, k.find('\n'));
    if (k.empty()) {
      raw_err("error: failed to read API key file: " + opt["--api-key-file"] + "\n");
      die(1);
    }
    api_key = k;
  }
  const std::string alias = opt.count("--alias") ? opt["--alias"] : opt["-a"];
  const std::string cors = opt.count("--cors-origins") ? opt["--cors-origins"] : "*";
  std::string model = opt.count("-m") ? opt["-m"] : opt["--model"];
  const bool has_mmproj = opt.count("--mmproj") > 0;
  const long asked_ctx = opt.count("-c") ? std::atol(opt["-c"].c_str()) : 4096;
  // As the real engine does, a context above what the model was trained for
  // is logged as asked but served at the trained size.
  const long trained_ctx = env_num("FAKE_LLAMA_CTX_TRAIN", 0);
  const long ctx = trained_ctx > 0 && asked_ctx > trained_ctx ? trained_ctx : asked_ctx;

  log('I', "build: 10470 (34af94cd9) with GNU 12.2.0 for Linux x86_64");
  if (cors == "*" && api_key.empty()) {
    log('W', "srv  llama_server: -----------------");
    log('W', "srv  llama_server: CORS is set to allow all origins ('*') and no API key is set");
    log('W', "srv  llama_server: -----------------");
  }

  std::this_thread::sleep_for(std::chrono::milliseconds(env_num("FAKE_LLAMA_BIND_DELAY_MS", 0)));

  // 0 starting (503), 1 ready.
  std::atomic<int> state{0};
  // A health check has been answered that the engine is ready (the answer is
  // written when the logger hears of it).
  std::atomic<bool> told_ready{false};
  httplib::Server srv;
  srv.set_logger([&](const httplib::Request& req, const httplib::Response& res) {
    if (req.path == "/health" && res.status >= 200 && res.status <= 299) told_ready = true;
  });
  auto allow_origin = [&](const httplib::Request& req, httplib::Response& res) {
    auto origin = req.get_header_value("Origin");
    if (cors == "*") res.set_header("Access-Control-Allow-Origin", "*");
    else if (!origin.empty() && cors.find(origin) != std::string::npos)
      res.set_header("Access-Control-Allow-Origin", origin);
  };
  auto authorised = [&](const httplib::Request& req, httplib::Response& res) {
    if (api_key.empty() || req.get_header_value("Authorization") == "Bearer " + api_key) return true;
    res.status = 401;
    res.set_content(R"({"error":{"code":401,"message":"Invalid API Key","type":"authentication_error"}})",
                    "application/json");
    return false;
  };
  srv.Get("/health", [&](const httplib::Request& req, httplib::Response& res) {
    allow_origin(req, res);
    if (state == 0) {
      res.status = 503;
      res.set_content(R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})",
                      "application/json");
      return;
    }
    res.status = static_cast<int>(env_num("FAKE_LLAMA_HEALTH_STATUS", 200));
    res.set_content(R"({"status":"ok"})", "application/json");
  });
  // A page on another origin asks before it posts JSON, as the engine allows.
  srv.Options(R"(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    allow_origin(req, res);
    res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "Content-Type, Authorization");
    res.status = 204;
  });
  srv.Get("/props", [&](const httplib::Request& req, httplib::Response& res) {
    allow_origin(req, res);
    if (!authorised(req, res)) return;
    res.set_content(R"({"default_generation_settings":{"n_ctx":)" + std::to_string(ctx) +
                        R"(},"total_slots":4,"model_path":")" + json_escape(model) +
                        R"(","modalities":{"vision":)" + (has_mmproj ? "true" : "false") +
                        R"(},"build_info":"b10470-34af94cd9"})",
                    "application/json");
  });
  srv.Get("/v1/models", [&](const httplib::Request& req, httplib::Response& res) {
    allow_origin(req, res);
    if (!authorised(req, res)) return;
    res.set_content(R"({"object":"list","data":[{"id":")" + json_escape(alias.empty() ? model : alias) +
                        R"(","object":"model","owned_by":"llamacpp"}]})",
                    "application/json");
  });
  srv.Post("/v1/chat/completions", [&](const httplib::Request& req, httplib::Response& res) {
    allow_origin(req, res);
    if (!authorised(req, res)) return;
    if (state == 0) {
      res.status = 503;
      res.set_content(R"({"error":{"code":503,"message":"Loading model","type":"unavailable_error"}})",
                      "application/json");
      return;
    }
    std::string answer = env("FAKE_LLAMA_ANSWER", "你好！");
    bool stream = req.body.find("\"stream\":true") != std::string::npos ||
                  req.body.find("\"stream\": true") != std::string::npos;
    if (!stream) {
      res.set_content(R"({"choices":[{"index":0,"finish_reason":"stop","message":{"role":"assistant","content":")" +
                          json_escape(answer) + R"("}}]})",
                      "application/json");
      return;
    }
    std::vector<std::string> events;
    for (auto& ch : utf8_chars(answer))
      events.push_back(R"(data: {"choices":[{"index":0,"finish_reason":null,"delta":{"content":")" +
                       json_escape(ch) + "\"}}],\"object\":\"chat.completion.chunk\"}\n\n");
    std::string tail =
        R"(data: {"choices":[{"index":0,"finish_reason":"stop","delta":{}}],"object":"chat.completion.chunk","timings":{"predicted_n":)" +
        std::to_string(utf8_chars(answer).size()) + R"(,"predicted_per_second":42.0}})" + "\n\n";
    tail += "data: [DONE]\n\n";
    if (const std::string broke = env("FAKE_LLAMA_STREAM_ERROR"); !broke.empty())
      tail = R"(data: {"error":{"code":500,"message":")" + json_escape(broke) + R"(","type":"server_error"}})" + "\n\n";
    const long token_ms = env_num("FAKE_LLAMA_TOKEN_MS", 0);
    if (token_ms <= 0) {
      std::string body;
      for (auto& e : events) body += e;
      res.set_content(body + tail, "text/event-stream");
      return;
    }
    auto next = std::make_shared<size_t>(0);
    res.set_chunked_content_provider(
        "text/event-stream", [events = std::move(events), tail, token_ms, next](size_t, httplib::DataSink& sink) {
          if (*next < events.size()) {
            if (*next) std::this_thread::sleep_for(std::chrono::milliseconds(token_ms));
            const std::string& e = events[(*next)++];
            return sink.write(e.data(), e.size());
          }
          sink.write(tail.data(), tail.size());
          sink.done();
          return true;
        });
  });

  if (auto f = env("FAKE_LLAMA_BIND_AFTER_FILE"); !f.empty()) wait_for_file(f);
  const std::string bind_host = env("FAKE_LLAMA_BIND_HOST", host);
  if (!srv.bind_to_port(bind_host.c_str(), port)) {
    log('E', "srv  llama_server: couldn't bind HTTP server socket, hostname: " + host +
                 ", port: " + std::to_string(port));
    log('E', "main: exiting due to HTTP server error");
    std::this_thread::sleep_for(std::chrono::milliseconds(env_num("FAKE_LLAMA_UNBOUND_MS", 0)));
    die(1);
  }
  std::thread http([&] { srv.listen_after_bind(); });
  http.detach();
  if (env("FAKE_LLAMA_EARLY_LISTEN") == "1") {
    while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    log('I', "main: HTTP server is listening, hostname: " + host + ", port: " + std::to_string(port) +
                 ", http threads: 7");
  }

  log('I', "srv    load_model: loading model '" + model + "'");
  std::ifstream probe(model, std::ios::binary);
  char magic[4] = {0, 0, 0, 0};
  probe.read(magic, 4);
  std::string head(magic, static_cast<size_t>(std::max<std::streamsize>(probe.gcount(), 0)));
  if (!std::ifstream(model)) {
    log('E', "gguf_init_from_file: failed to open GGUF file '" + model + "' (No such file or directory)");
    log('E', "llama_model_load: error loading model: llama_model_loader: failed to load model from " + model);
    log('E', "srv    load_model: failed to load model, '" + model + "'");
    die(1);
  }
  if (head != "GGUF") {
    log('E', "gguf_init_from_file_impl: invalid magic characters: '" + head + "', expected 'GGUF'");
    log('E', "llama_model_load: error loading model: llama_model_loader: failed to load model from " + model);
    log('E', "srv    load_model: failed to load model, '" + model + "'");
    die(1);
  }
  if (env("FAKE_LLAMA_STALL") == "1" || (env("FAKE_LLAMA_FIT_STALL") == "1" && opt["--fit"] == "on")) {
    for (;;) ::pause();
  }
  if (env("FAKE_LLAMA_SPEC_REJECT") == "1" && opt.count("--spec-type")) {
    log('E', "common_speculative_init: failed to create the draft context");
    die(1);
  }
  if (env("FAKE_LLAMA_MMPROJ_REJECT") == "1" && has_mmproj) {
    log('E', "clip_init: mismatch between text model (n_embd = 4096) and mmproj (n_embd = 2048)");
    log('E', "srv    load_model: failed to load multimodal model, '" + opt["--mmproj"] + "'");
    die(1);
  }
  if (auto why = env("FAKE_LLAMA_ABORT"); !why.empty()) {
    log('E', why);
    raw_err("/build/ggml/src/ggml.c:253: fatal error\n");
    if (!std::getenv("GGML_NO_BACKTRACE")) {
      for (int i = 0; i < 42; ++i)
        raw_err("#" + std::to_string(i) + "  0x00007f3a1c0" + std::to_string(1000 + i) +
                " in ggml_frame_" + std::to_string(i) + " () from /build/bin/libggml-base.so\n");
    }
    ::signal(SIGABRT, SIG_DFL);
    std::abort();
  }
  // Loading: the file's pages are mapped and touched, or read whole.
  {
    bool whole = opt.count("--no-mmap") || (opt.count("--load-mode") && opt["--load-mode"] == "none");
    int fd = ::open(model.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_size > 0) {
      if (whole) {
        static char buf[1 << 16];
        while (::read(fd, buf, sizeof buf) > 0) {
        }
      } else if (void* m = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
                 m != MAP_FAILED) {
        volatile unsigned char sum = 0;
        auto* b = static_cast<const unsigned char*>(m);
        for (off_t i = 0; i < st.st_size; i += 4096) sum = static_cast<unsigned char>(sum + b[i]);
        (void)sum;  // the mapping stays, as the engine's does
      }
    }
    if (fd >= 0) ::close(fd);
  }
  if (verbose) {
    log('I', "llama_model_loader: loaded meta data with 27 key-value pairs and 201 tensors from " + model);
    log('I', "load_tensors: loading model tensors, this can take a while... (load_mode = mmap)");
    if (auto n = env("FAKE_LLAMA_GPU_LAYERS"); !n.empty() && opt.count("-ngl"))
      log('I', "load_tensors: offloaded " + n + "/33 layers to GPU");
    log('I', "load_tensors:   CPU_Mapped model buffer size =     4.23 MiB");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(env_num("FAKE_LLAMA_LOAD_MS", 100)));
  if (verbose) log('I', "llama_context: n_ctx                 = " + std::to_string(asked_ctx));
  if (ctx != asked_ctx)
    log('W', "llama_context: n_ctx_seq (" + std::to_string(asked_ctx) + ") > n_ctx_train (" + std::to_string(ctx) +
                 ") -- possible training context overflow");
  log('I', "srv    load_model: initializing, n_slots = 4, n_ctx_slot = " + std::to_string(ctx / 4 > 0 ? ctx / 4 : ctx) +
               ", kv_unified = 'true'");
  log('I', "srv  llama_server: model loaded");
  log('I', "srv  llama_server: listening on http://" + host + ":" + std::to_string(port));
  state = 1;

  long crash_after = env_num("FAKE_LLAMA_CRASH_AFTER_MS", -1);
  if (crash_after >= 0) {
    // Counted from the answer, not from the load: on a busy machine the
    // program may ask later than the crash would come, and would then see
    // a start that failed instead of a crash.
    while (!told_ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(crash_after));
    if (auto f = env("FAKE_LLAMA_CRASH_LINES_FILE"); !f.empty()) raw_err(read_file(f));
    if (auto s = env("FAKE_LLAMA_CRASH_SIGNAL"); !s.empty()) {
      ::signal(std::atoi(s.c_str()), SIG_DFL);
      ::raise(std::atoi(s.c_str()));
    }
    die(static_cast<int>(env_num("FAKE_LLAMA_CRASH_CODE", 1)));
  }
  for (;;) ::pause();
}
