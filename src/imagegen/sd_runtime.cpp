#include "imagegen/sd_runtime.hpp"

#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/app.hpp"
#include "gguf/diagnose.hpp"
#include "hardware/hardware_info.hpp"
#include "imagegen/engine_slot.hpp"
#include "imagegen/lora_dir.hpp"
#include "imagegen/model_files.hpp"
#include "imagegen/model_table.hpp"
#include "imagegen/sd_args.hpp"
#include "imagegen/sd_engine_record.hpp"
#include "imagegen/sd_log.hpp"
#include "server/launch_args.hpp"
#include "server/server_proc.hpp"
#include "server/start_failure.hpp"
#include "server/spawn.hpp"
#include "util/http.hpp"
#include "util/paths.hpp"

namespace fs = std::filesystem;

namespace sx {

namespace {

using Clock = std::chrono::steady_clock;
using ReadyFlag = std::shared_ptr<std::atomic<bool>>;

constexpr std::chrono::milliseconds kEndedOutputWait{2000};

std::mutex g_exit_mu;
std::optional<int> g_exit_code;

// Held from the check of what runs to the new child's entry into the slot:
// two starts at once must not both spawn, or the first child would lose its
// place in the slot and keep its VRAM and port with nobody to stop it.
std::mutex& launch_mutex() {
  static std::mutex m;
  return m;
}

bool entry_exists(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

std::uint64_t size_or_zero(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

// Whether the slot still holds the engine of this launch.
bool slot_holds(const ReadyFlag& flag) {
  auto& slot = image_engine_slot();
  std::lock_guard lk(slot.mu);
  return slot.proc && slot.proc->ready == flag;
}

// Stops the engine of this launch, and only that one.
void stop_own_engine(const ReadyFlag& flag) {
  std::optional<ImageEngineProc> taken;
  {
    auto& slot = image_engine_slot();
    std::lock_guard lk(slot.mu);
    if (slot.proc && slot.proc->ready == flag) taken.swap(slot.proc);
  }
  if (taken && taken->child) taken->child->kill_and_wait();
}

// Sleeps `d` unless the stop token fires first; false when it fired.
bool pause_for(std::chrono::milliseconds d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  return !cv.wait_for(lk, stop, d, [] { return false; });
}

const nlohmann::json* member(const nlohmann::json& j, const char* a, const char* b) {
  if (!j.is_object()) return nullptr;
  auto i = j.find(a);
  if (i == j.end() || !i->is_object()) return nullptr;
  auto k = i->find(b);
  return k == i->end() ? nullptr : &*k;
}

std::string nonempty_string(const nlohmann::json* v) {
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

constexpr std::size_t kQuotedTail = 12;
constexpr std::size_t kEarlierErrors = 6;

// What the launch quotes when the engine ended while starting: the engine's
// first error line on the first line (the one a short notice shows), then
// under "最后的日志：" its first error lines from before the tail, then the
// tail. sd-server names what it refuses first and then prints its whole help
// (or its teardown), which pushes the reason out of any tail; its own
// "[INFO ]" lines never count.
std::string exit_while_starting_text(ImageLogRing& ring) {
  const auto lines = image_log_tail(ring, ImageLogRing::kMaxLines);
  const std::size_t from = lines.size() > kQuotedTail ? lines.size() - kQuotedTail : 0;
  std::vector<std::string> told;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (!lines[i].starts_with("[INFO") && !lines[i].starts_with("[DEBUG")) told.push_back(lines[i]);
  auto errors = engine_error_lines(told);
  std::vector<std::string> before;
  for (std::size_t i = 0; i < from; ++i)
    if (!lines[i].starts_with("[INFO") && !lines[i].starts_with("[DEBUG")) before.push_back(lines[i]);
  auto earlier = engine_error_lines(before);
  if (earlier.size() > kEarlierErrors) earlier.resize(kEarlierErrors);
  std::string text = errors.empty() ? std::string("画图引擎退出了。") : "画图引擎退出了：" + errors.front();
  text += "\n最后的日志：";
  for (const auto& l : earlier) text += "\n" + l;
  for (std::size_t i = from; i < lines.size(); ++i) text += "\n" + lines[i];
  return text;
}

// The options only some engine builds know that this model needs: its part
// files' options, the high-noise expert's and its own extra options.
std::vector<std::string> model_options(const ImageModelSpec& m, bool high_noise) {
  std::vector<std::string> out;
  if (high_noise) out.push_back("--high-noise-diffusion-model");
  for (const auto& part : m.parts) out.push_back("--" + part.kind);
  for (const auto& e : m.extra_args)
    if (e.starts_with("--")) out.push_back(e);
  return out;
}

// Asks the engine for its capabilities until the model is loaded, the
// engine ends, the start is stopped or its time runs out.
std::expected<ImageStatus, std::string> wait_image_ready(std::uint16_t port, const ReadyFlag& flag,
                                                         const std::shared_ptr<Child>& own, ImageLogRing& ring,
                                                         std::stop_token stop, const ImageLaunchOptions& opt) {
  HttpClientOptions co;
  co.user_agent = "";
  co.connect_timeout = opt.probe_timeout;
  co.total_timeout = opt.probe_timeout;
  co.follow_redirects = false;
  co.no_proxy = true;
  auto client = HttpClient::create(co);
  if (!client) return std::unexpected(client.error());
  HttpRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/sdcpp/v1/capabilities";

  const auto start = Clock::now();
  for (;;) {
    if (!pause_for(opt.pause, stop)) {
      stop_own_engine(flag);
      return std::unexpected(std::string("画图引擎启动已中止"));
    }
    image_engine_snapshot();
    if (!slot_holds(flag)) {
      // The last lines (the reason, usually) may still be in the pipes: let
      // the readers finish before quoting the log.
      own->kill_and_wait(std::chrono::seconds(2));
      return std::unexpected(exit_while_starting_text(ring));
    }
    auto r = client->fetch(req, 1u << 20);
    if (!r || r->head.status < 200 || r->head.status > 299) {
      if (Clock::now() - start > opt.budget) {
        stop_own_engine(flag);
        return std::unexpected(std::string("画图引擎 20 分钟还没准备好，已停止"));
      }
      continue;
    }
    auto caps = nlohmann::json::parse(r->body, nullptr, false);
    if (caps.is_discarded()) caps = nullptr;
    if (auto err = nonempty_string(member(caps, "runtime", "error")); !err.empty()) {
      stop_own_engine(flag);
      return std::unexpected("画图模型加载失败：" + err);
    }
    if (nonempty_string(member(caps, "model", "path")).empty() &&
        nonempty_string(member(caps, "runtime", "state")) == "empty") {
      stop_own_engine(flag);
      return std::unexpected(std::string("画图模型没有加载成功，请查看画图日志"));
    }
    flag->store(true);
    return image_engine_snapshot();
  }
}

}  // namespace

nlohmann::ordered_json image_status_json(const ImageStatus& s) {
  nlohmann::ordered_json j;
  j["running"] = s.running;
  j["ready"] = s.ready;
  j["model"] = s.model;
  j["quant"] = s.quant;
  j["port"] = s.port;
  return j;
}

ImageStatus image_engine_snapshot(bool wait_for_output) {
  std::shared_ptr<Child> ended;
  {
    auto& slot = image_engine_slot();
    std::lock_guard lk(slot.mu);
    if (!slot.proc) return {};
    auto& p = *slot.proc;
    std::optional<int> status = p.child ? p.child->try_wait() : std::nullopt;
    if (!status) return {true, p.ready && p.ready->load(), p.model_id, p.quant, p.port, p.launch};
    {
      std::lock_guard lk2(g_exit_mu);
      g_exit_code = exit_code_of(*status);
    }
    ended = p.child;
    slot.proc.reset();
  }
  // What the engine wrote just before it ended (the reason, usually) may
  // still be in its pipes: whoever learns of the end from this snapshot
  // reads the log next, so the readers finish first. They end with the
  // pipes, at once unless something the engine started still holds them.
  // The window's thread must not wait for that: there the wait runs on.
  if (wait_for_output) ended->kill_and_wait(kEndedOutputWait);
  else std::thread([ended] { ended->kill_and_wait(kEndedOutputWait); }).detach();
  return {};
}

std::optional<int> image_exit_code() {
  std::lock_guard lk(g_exit_mu);
  return g_exit_code;
}

std::expected<ImageStatus, std::string> launch_image_engine(App& app, const std::string& id,
                                                            const std::string& quant, std::uint64_t vram,
                                                            const Settings& s, std::stop_token stop,
                                                            const ImageLaunchOptions& opt) {
  auto engine = read_image_engine();
  if (!engine) return std::unexpected(std::string("还没有安装画图引擎"));
  const ImageModelSpec* model = find_image_model(id);
  if (!model) return std::unexpected(std::string("找不到这个画图模型"));
  auto q = find_quant(s, *model, quant);
  if (!q) return std::unexpected(std::string("找不到这个量化版本"));

  std::unique_lock launching(launch_mutex());
  if (auto cur = image_engine_snapshot(); cur.running && cur.model == id && cur.quant == q->label) return cur;
  stop_image_engine();

  const fs::path main = resolve_model_file(s, id, q->file);
  if (!entry_exists(main)) return std::unexpected(std::string("模型还没下载完"));
  std::optional<fs::path> high;
  if (!q->high_noise_file.empty()) high = resolve_high_noise_file(s, id, q->high_noise_file);
  std::vector<fs::path> part_paths;
  for (auto& part : model->parts) part_paths.push_back(resolve_part_file(s, part.file));

  std::vector<fs::path> to_check{main};
  if (high) to_check.push_back(*high);
  to_check.insert(to_check.end(), part_paths.begin(), part_paths.end());
  for (auto& p : to_check)
    if (file_exists(p))
      if (auto why = non_gguf_reason(p)) return std::unexpected("模型文件损坏：" + *why);

  std::optional<std::uint16_t> port;
  for (unsigned i = 0; i < opt.port_count && !port; ++i) {
    auto p = static_cast<std::uint16_t>(opt.first_port + i);
    if (port_is_free("127.0.0.1", p)) port = p;
  }
  // With every port taken the engine could not listen, and whatever holds
  // the first one would receive the prompts and pass for the engine.
  if (!port)
    return std::unexpected("画图引擎启动失败：端口 " + std::to_string(opt.first_port) + "–" +
                           std::to_string(opt.first_port + opt.port_count - 1) +
                           " 都被占用了，请关掉占用这些端口的程序后再试");

  const std::string help = engine_help_text(engine->server_path);
  std::vector<std::string> args{"--listen-ip", "127.0.0.1", "--listen-port", std::to_string(*port)};
  // Current engines refuse an option they do not know, and some have no
  // model folder option.
  if (help_lists_flag(help, "--model-dir"))
    args.insert(args.end(), {"--model-dir", path_text(fs::path(s.models_dir) / "image")});
  args.insert(args.end(), {"--diffusion-model", path_text(main)});
  if (high) {
    if (!file_exists(*high)) return std::unexpected(std::string("模型还没下载完（缺少高噪声专家文件）"));
    args.insert(args.end(), {"--high-noise-diffusion-model", path_text(*high)});
  }
  std::uint64_t te_bytes = 0, vae_bytes = 0;
  for (std::size_t i = 0; i < model->parts.size(); ++i) {
    const auto& part = model->parts[i];
    if (!file_exists(part_paths[i]))
      return std::unexpected("缺少配套文件 " + base_name(part.file) + "，请重新点一次下载");
    args.insert(args.end(), {"--" + part.kind, path_text(part_paths[i])});
    (part.kind.find("vae") != std::string::npos ? vae_bytes : te_bytes) += size_or_zero(part_paths[i]);
  }
  args.insert(args.end(), {"--steps", std::to_string(model->steps), "--cfg-scale", float_arg(model->cfg),
                           "--sampling-method", model->sampler, "-W", std::to_string(model->width), "-H",
                           std::to_string(model->height)});
  if (model->flow_shift > 0) args.insert(args.end(), {"--flow-shift", float_arg(model->flow_shift)});
  // An engine that lacks any of them would refuse it on start and print
  // only its help.
  if (!help.empty())
    for (const auto& o : model_options(*model, high.has_value()))
      if (!help_lists_flag(help, o))
        return std::unexpected("画图引擎版本太旧，还不支持 " + model->name +
                               "。请到「画图」页点「检查更新」更新画图引擎后再试");
  args.insert(args.end(), model->extra_args.begin(), model->extra_args.end());
  if (help.find("--lora-model-dir") != std::string::npos)
    args.insert(args.end(), {"--lora-model-dir", path_text(lora_dir(s))});
  const bool video = model->kind == "video";
  std::uint64_t model_bytes = size_or_zero(main) + (high ? size_or_zero(*high) : 0);
  auto perf = image_perf_flags(help, vram, video, model_bytes, te_bytes, vae_bytes, id.starts_with("minimax-h3"));
  args.insert(args.end(), perf.begin(), perf.end());
  if (video)
    args.insert(args.end(), {"--video-frames", std::to_string(model->frames), "--fps", std::to_string(model->fps)});

  auto ring = std::make_shared<ImageLogRing>();
  push_image_log_line(*ring, "[Sarvenix] 画图引擎 " + engine->tag + " · " + engine->variant);
  ProcessSpec how;
  how.program = engine->server_path;
  how.args = args;
  // The engine holds VRAM and a port: it must not outlive a crashed program.
  how.die_with_parent = true;
  fs::path folder = fs::path(engine->server_path).parent_path();
  how.cwd = folder.empty() ? std::string(".") : folder.string();
  auto child = Child::spawn(how, image_log_reader(ring, &app.events), image_log_reader(ring, &app.events),
                            Child::LineEnd::CrOrLf);
  if (!child) return std::unexpected("画图引擎启动失败：" + child.error());

  ImageEngineProc proc;
  proc.model_id = id;
  proc.quant = q->label;
  proc.port = *port;
  static std::atomic<std::uint64_t> launches{0};
  proc.launch = ++launches;
  proc.child = *child;
  ReadyFlag flag = proc.ready;
  std::shared_ptr<Child> own = *child;
  std::optional<ImageEngineProc> displaced;
  {
    auto& slot = image_engine_slot();
    std::lock_guard lk(slot.mu);
    displaced.swap(slot.proc);
    slot.proc = std::move(proc);
  }
  // Nothing should be left there after the stop above; should a child be,
  // it is not left running without an owner.
  if (displaced && displaced->child) displaced->child->kill_and_wait();
  set_current_image_log(ring);
  {
    std::lock_guard lk(g_exit_mu);
    g_exit_code.reset();
  }
  push_image_log_line(*ring, image_args_log_line(args));
  launching.unlock();

  return wait_image_ready(*port, flag, own, *ring, stop, opt);
}

std::expected<ImageStatus, std::string> start_image(App& app, const std::string& id, const std::string& quant,
                                                    std::stop_token stop, const ImageLaunchOptions& opt) {
  auto& server = *app.state.server_slot;
  if (kill_server_child(server)) emit_server_status(app.events, server_status_snapshot(server));
  std::uint64_t vram = 0;
  if (auto hw = hardware_info(app, false, stop); hw && hw->primary_gpu && *hw->primary_gpu < hw->gpus.size()) {
    const auto& g = hw->gpus[*hw->primary_gpu];
    if (g.vendor != "apple") vram = g.vram_bytes;
  }
  return launch_image_engine(app, id, quant, vram, settings_snapshot(app.state), stop, opt);
}

}  // namespace sx
