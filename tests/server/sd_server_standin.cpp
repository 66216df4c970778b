// A stand-in for stable-diffusion.cpp's sd-server, for tests. Like the real
// one it prints its help on standard output, refuses options its help does
// not list ("error: unknown argument: …", the help, exit 1), loads the model
// before it listens (a missing model file ends it with the loader's error
// lines and exit 1), logs "[INFO ] file:line  - text" lines (and its loading
// errors) on standard output and a failed job's message on standard error,
// redraws progress bars after a carriage return, and answers the HTTP
// interface on the address it was told.
//
// A test chooses the behaviour through the environment (all optional):
//   FAKE_SD_RECORD_FILE    argv (one element per NUL), then "\n", written at start
//   FAKE_SD_HELP_DROP      comma-separated options left out of the help (and refused)
//   FAKE_SD_HELP_EMPTY     "1": --help prints nothing
//   FAKE_SD_MODEL_DIR      "1": an older build that lists (and takes) --model-dir
//   FAKE_SD_LOAD_MS        time the model takes to "load" (default 50)
//   FAKE_SD_LISTEN_EARLY   "1": listen before loading and answer 503 meanwhile
//   FAKE_SD_LOAD_LINES     this many "[INFO ]" lines while loading (default 2)
//   FAKE_SD_EXIT           after the loading lines, exit with this code
//   FAKE_SD_CAPS           "ready" (default), "error:<text>", "empty", "notjson"
//   FAKE_SD_PROGRESS       "1": once listening, print a bar 1/20 … 7/20 with CRs
//   FAKE_SD_LORAS          ";"-separated LoRA names for /sdapi/v1/loras
//   FAKE_SD_JOB_POLLS      polls a video job answers "running" before it ends (default 1)
//   FAKE_SD_JOB_FAIL       a video job fails with this message (and prints it on stderr)
//   FAKE_SD_STEP_MS        time each sampling step of a picture takes (default 0)
//   FAKE_SD_REQUEST_LOG    every HTTP request appended to this file as one JSON
//                          line {"method","path","body"} (body: the parsed JSON,
//                          else the text), written before it is answered
//   FAKE_SD_PICTURE_STATUS picture requests answered with this status (default 200)
//   FAKE_SD_PICTURE_BODY   ... and this body instead of the pictures
//   FAKE_SD_VIDEO_FORMATS  comma-separated output formats a video job may ask for
//                          (default "webm,webp"); another one is refused with 400
//   FAKE_SD_JOB_CRASH      at the poll that would end a video job, the engine prints
//                          a long out-of-memory log on stderr and exits with this
//                          code, leaving that poll unanswered
//
// Picture requests are answered with "batch_size" pictures (at least one), each
// the same 1x1 PNG. A finished video job reports the output format, frame
// count and rate it was asked for (the launch's when the job named none).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include <nlohmann/json.hpp>

namespace {

std::string env(const char* name, const std::string& def = "") {
  const char* v = std::getenv(name);
  return v ? std::string(v) : def;
}
long env_num(const char* name, long def) {
  std::string v = env(name);
  return v.empty() ? def : std::strtol(v.c_str(), nullptr, 10);
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::stringstream ss(s);
  while (std::getline(ss, cur, sep))
    if (!cur.empty()) out.push_back(cur);
  return out;
}

std::mutex out_mu;
void out_line(const std::string& s) {
  std::lock_guard lk(out_mu);
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}
void err_line(const std::string& s) {
  std::lock_guard lk(out_mu);
  std::fwrite(s.data(), 1, s.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}
void bar(unsigned step, unsigned total) {
  std::lock_guard lk(out_mu);
  std::string filled(step * 50 / total, '=');
  std::string line = "  |" + filled + std::string(50 - filled.size(), ' ') + "| " + std::to_string(step) +
                     "/" + std::to_string(total) + " - 1.52it/s\r";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Options with their value count (0: a switch).
const std::vector<std::pair<std::string, int>> kOptions = {
    {"--listen-ip", 1}, {"--listen-port", 1}, {"--diffusion-model", 1}, {"--high-noise-diffusion-model", 1},
    {"--llm", 1}, {"--llm_vision", 1}, {"--vae", 1}, {"--clip_l", 1}, {"--t5xxl", 1},
    {"--embeddings-connectors", 1}, {"--audio-vae", 1}, {"--steps", 1}, {"--cfg-scale", 1},
    {"--sampling-method", 1}, {"-W", 1}, {"-H", 1}, {"--flow-shift", 1}, {"--video-frames", 1},
    {"--fps", 1}, {"--sigmas", 1}, {"--lora-model-dir", 1}, {"--backend", 1}, {"--clip-on-cpu", 0},
    {"--offload-to-cpu", 0}, {"--diffusion-fa", 0}, {"--vae-tiling", 0}, {"--model-args", 1}, {"--rng", 1},
    {"--high-noise-cfg-scale", 1}, {"--high-noise-sampling-method", 1}, {"--high-noise-steps", 1},
    {"--model-dir", 1}};

std::string help_text(const std::set<std::string>& dropped) {
  std::string h = "stable-diffusion.cpp version unknown, commit unknown\nUsage: sd-server [options]\n\nOptions:\n";
  for (auto& [o, n] : kOptions) {
    if (dropped.count(o)) continue;
    if (o == "--clip-on-cpu") h += "  --clip-on-cpu                 deprecated; use --backend te=cpu\n";
    else h += "  " + o + (n ? " <value>" : "") + "\n";
  }
  return h;
}

// One JSON line per request, written before the request is answered.
void record_request(const httplib::Request& req) {
  static const std::string log = env("FAKE_SD_REQUEST_LOG");
  if (log.empty()) return;
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  if (body.is_discarded()) body = req.body.empty() ? nlohmann::json() : nlohmann::json(req.body);
  std::string line = nlohmann::json{{"method", req.method}, {"path", req.path}, {"body", body}}.dump() + "\n";
  std::lock_guard lk(out_mu);
  std::ofstream(log, std::ios::binary | std::ios::app) << line << std::flush;
}

// Every route records its requests first.
struct Routes {
  httplib::Server& srv;
  void get(const std::string& pattern, httplib::Server::Handler h) {
    srv.Get(pattern, [h](const httplib::Request& req, httplib::Response& res) {
      record_request(req);
      h(req, res);
    });
  }
  void post(const std::string& pattern, httplib::Server::Handler h) {
    srv.Post(pattern, [h](const httplib::Request& req, httplib::Response& res) {
      record_request(req);
      h(req, res);
    });
  }
};

const char* kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

}  // namespace

int main(int argc, char** argv) {
  std::set<std::string> dropped;
  for (auto& d : split(env("FAKE_SD_HELP_DROP"), ',')) dropped.insert(d);
  // Current builds have no model folder option.
  if (env("FAKE_SD_MODEL_DIR") != "1") dropped.insert("--model-dir");
  if (auto f = env("FAKE_SD_RECORD_FILE"); !f.empty()) {
    std::ofstream o(f, std::ios::binary);
    for (int i = 0; i < argc; ++i) o << argv[i] << '\0';
    o << '\n';
  }
  std::map<std::string, std::string> opt;
  std::set<std::string> known;
  for (auto& [o, n] : kOptions)
    if (!dropped.count(o)) known.insert(o);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      if (env("FAKE_SD_HELP_EMPTY") != "1") std::fputs(help_text(dropped).c_str(), stdout);
      return 0;
    }
    int values = -1;
    for (auto& [o, n] : kOptions)
      if (o == a && known.count(o)) values = n;
    if (values < 0) {
      std::fprintf(stdout, "error: unknown argument: %s\n%s", a.c_str(), help_text(dropped).c_str());
      return 1;
    }
    opt[a] = values && i + 1 < argc ? argv[++i] : "";
  }
  std::string model = opt["--diffusion-model"];
  std::string host = opt.count("--listen-ip") ? opt["--listen-ip"] : "127.0.0.1";
  int port = opt.count("--listen-port") ? std::atoi(opt["--listen-port"].c_str()) : 1234;

  std::atomic<bool> loaded{false};
  httplib::Server srv;
  Routes routes{srv};
  auto caps = [&](const httplib::Request&, httplib::Response& res) {
    if (!loaded) {
      res.status = 503;
      res.set_content(R"({"error":"loading"})", "application/json");
      return;
    }
    std::string mode = env("FAKE_SD_CAPS", "ready");
    std::string model_obj = R"({"name":"m","stem":"m","path":")" + model + R"("})";
    std::string common = R"("current_mode":"txt2img","supported_modes":["txt2img","img2img"],"defaults":{},"limits":{})";
    if (mode == "notjson") res.set_content("<html>ok</html>", "text/html");
    else if (mode == "empty")
      res.set_content(R"({"model":{"name":"","stem":"","path":""},"runtime":{"state":"empty"},)" + common + "}",
                      "application/json");
    else if (mode.starts_with("error:"))
      res.set_content(R"({"runtime":{"error":")" + mode.substr(6) + R"("},)" + common + "}", "application/json");
    else res.set_content(R"({"model":)" + model_obj + "," + common + "}", "application/json");
  };
  routes.get("/sdcpp/v1/capabilities", caps);
  routes.get("/sdapi/v1/loras", [](const httplib::Request&, httplib::Response& res) {
    std::string body = "[";
    for (auto& n : split(env("FAKE_SD_LORAS"), ';'))
      body += std::string(body.size() > 1 ? "," : "") + R"({"name":")" + n + R"(","path":")" + n + R"(.safetensors"})";
    res.set_content(body + "]", "application/json");
  });
  auto picture = [&](const httplib::Request& req, httplib::Response& res) {
    unsigned steps = opt.count("--steps") ? static_cast<unsigned>(std::atoi(opt["--steps"].c_str())) : 4;
    auto step = std::chrono::milliseconds(env_num("FAKE_SD_STEP_MS", 0));
    for (unsigned s = 1; s <= steps && steps > 0; ++s) {
      std::this_thread::sleep_for(step);
      bar(s, steps);
    }
    res.status = static_cast<int>(env_num("FAKE_SD_PICTURE_STATUS", 200));
    if (const char* body = std::getenv("FAKE_SD_PICTURE_BODY"))
      return res.set_content(body, "application/json");
    auto ask = nlohmann::json::parse(req.body, nullptr, false);
    long batch = 1;
    if (ask.is_object() && ask.contains("batch_size") && ask["batch_size"].is_number_integer())
      batch = std::max<long>(1, ask["batch_size"].get<long>());
    auto images = nlohmann::json::array();
    for (long i = 0; i < batch; ++i) images.push_back(kPng);
    res.set_content(nlohmann::json{{"images", images}, {"parameters", nlohmann::json::object()}, {"info", ""}}.dump(),
                    "application/json");
  };
  routes.post("/sdapi/v1/txt2img", picture);
  routes.post("/sdapi/v1/img2img", picture);
  struct Job {
    int polls = 0;  // answered; -1 cancelled
    std::string format, frames, fps;
  };
  std::mutex jobs_mu;
  std::map<std::string, Job> jobs;
  int next_job = 0;
  routes.post("/sdcpp/v1/vid_gen", [&](const httplib::Request& req, httplib::Response& res) {
    auto ask = nlohmann::json::parse(req.body, nullptr, false);
    auto field = [&](const char* k, const std::string& def) {
      if (!ask.is_object() || !ask.contains(k)) return def;
      return ask[k].is_string() ? ask[k].get<std::string>() : ask[k].dump();
    };
    Job job{0, field("output_format", "webm"), field("video_frames", opt["--video-frames"]), field("fps", opt["--fps"])};
    auto formats = split(env("FAKE_SD_VIDEO_FORMATS", "webm,webp"), ',');
    if (std::find(formats.begin(), formats.end(), job.format) == formats.end()) {
      res.status = 400;
      return res.set_content(nlohmann::json{{"error", "unsupported output_format: " + job.format}}.dump(),
                             "application/json");
    }
    std::lock_guard lk(jobs_mu);
    std::string id = "job-" + std::to_string(++next_job);
    jobs[id] = job;
    res.set_content(R"({"id":")" + id + R"(","status":"queued"})", "application/json");
  });
  routes.get(R"(/sdcpp/v1/jobs/([^/]+))", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(jobs_mu);
    auto it = jobs.find(req.matches[1]);
    if (it == jobs.end()) {
      res.status = 404;
      return res.set_content(R"({"error":{"message":"no such job"}})", "application/json");
    }
    Job& job = it->second;
    if (job.polls < 0) return res.set_content(R"({"status":"cancelled"})", "application/json");
    if (job.polls++ < env_num("FAKE_SD_JOB_POLLS", 1))
      return res.set_content(R"({"status":"running"})", "application/json");
    if (auto code = env("FAKE_SD_JOB_CRASH"); !code.empty()) {
      // The video's buffers do not fit: the engine logs the failed
      // allocation and aborts without answering.
      std::lock_guard out(out_mu);
      for (int i = 0; i < 2000; ++i)
        std::fprintf(stderr, "[DEBUG] ggml_extend.hpp:1440 - wan: reserving compute tensor %d\n", i);
      for (const char* l : {"[INFO ] stable-diffusion.cpp:3080 - sampling using Euler method",
                            "[INFO ] stable-diffusion.cpp:3122 - generating 81 frames",
                            "  |=====                                             | 2/20 - 12.40s/it",
                            "ggml_backend_cuda_buffer_type_alloc_buffer: allocating 10240.00 MiB on device 0: "
                            "cudaMalloc failed: out of memory",
                            "ggml_gallocr_reserve_n: failed to allocate CUDA0 buffer of size 10737418240",
                            "[ERROR] ggml_extend.hpp:1587 - wan: failed to allocate the compute buffer",
                            "[ERROR] stable-diffusion.cpp:3190 - sampling failed", "ggml/src/ggml.c:1632: GGML_ASSERT(buf != NULL) failed",
                            "[New LWP 4711]", "[Thread debugging using libthread_db enabled]",
                            "0x00007f3a1c2e4c17 in __GI___wait4 () at ../sysdeps/unix/sysv/linux/wait4.c:30",
                            "#0  0x00007f3a1c2e4c17 in __GI___wait4 ()", "#1  0x000055d1 in ggml_abort ()"}) {
        std::fputs(l, stderr);
        std::fputc('\n', stderr);
      }
      std::fflush(stderr);
      std::_Exit(std::atoi(code.c_str()));
    }
    if (auto f = env("FAKE_SD_JOB_FAIL"); !f.empty()) {
      err_line("[ERROR] " + f);
      return res.set_content(R"({"status":"failed","error":{"message":")" + f + R"("}})", "application/json");
    }
    res.set_content(std::string(R"({"status":"completed","result":{"b64_json":")") + kPng +
                        R"(","output_format":")" + job.format + R"(","frame_count":)" + job.frames + R"(,"fps":)" +
                        job.fps + "}}",
                    "application/json");
  });
  routes.post(R"(/sdcpp/v1/jobs/([^/]+)/cancel)", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(jobs_mu);
    if (auto it = jobs.find(req.matches[1]); it != jobs.end()) it->second.polls = -1;
    res.set_content(R"({"status":"cancelled"})", "application/json");
  });

  bool early = env("FAKE_SD_LISTEN_EARLY") == "1";
  if (early && !srv.bind_to_port(host, port)) {
    err_line("[ERROR] main.cpp:120   - failed to bind");
    return 1;
  }
  std::thread listener;
  if (early) listener = std::thread([&] { srv.listen_after_bind(); });

  out_line("[INFO ] stable-diffusion.cpp:720  - loading diffusion model from '" + model + "'");
  for (long i = 1; i < env_num("FAKE_SD_LOAD_LINES", 2); ++i)
    out_line("[INFO ] model.cpp:1200 - loading tensors " + std::to_string(i));
  if (auto code = env("FAKE_SD_EXIT"); !code.empty()) {
    out_line("[ERROR] stable-diffusion.cpp:905  - exiting as told");
    std::_Exit(std::atoi(code.c_str()));
  }
  std::ifstream probe(model, std::ios::binary);
  if (model.empty() || !probe) {
    out_line("[ERROR] stable-diffusion.cpp:905  - get sd version from file failed: '" + model + "'");
    out_line("[ERROR] main.cpp:92   - new_sd_ctx_t failed");
    std::_Exit(1);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(env_num("FAKE_SD_LOAD_MS", 50)));
  loaded = true;
  out_line("[INFO ] main.cpp:300  - listening on: " + host + ":" + std::to_string(port));
  if (env("FAKE_SD_PROGRESS") == "1") {
    for (unsigned s = 1; s <= 7; ++s) bar(s, 20);
    out_line("");
  }
  if (early) {
    listener.join();
    return 0;
  }
  if (!srv.listen(host, port)) {
    err_line("[ERROR] main.cpp:120   - failed to listen on " + host + ":" + std::to_string(port));
    return 1;
  }
  return 0;
}
