/*
 * Starts the chat engine for one model and keeps retrying with weaker options until it is ready or
 * the attempts run out. A start first displaces any earlier one, stops the engines that hold
 * memory, and measures the hardware. It then evaluates the model and builds a StartAttempt, which
 * the loop turns into arguments, spawns and waits on. After a failure, choose_fallback decides
 * whether the attempt can be tried again. The slot's start_mu admits one start at a time, while
 * its mu guards the short reads and writes shared with stops and status.
 */
#include "launch/start.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/app.hpp"
#include "app/settings_store.hpp"
#include "catalog/local.hpp"
#include "engine/engine_check.hpp"
#include "engine/engine_info.hpp"
#include "engine/gpu_selection.hpp"
#include "hardware/hardware_info.hpp"
#include "imagegen/engine_slot.hpp"
#include "monitor/monitor.hpp"
#include "server/engine_pidfile.hpp"
#include "server/launch_args.hpp"
#include "server/spawn.hpp"
#include "server/start_failure.hpp"
#include "util/http.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace sx {
namespace {

namespace fs = std::filesystem;

constexpr const char* kDiffusion =
    "这是画图 / 视频模型，不能在「运行」页用对话引擎启动。请在「运行」页点「移到视频 / 画图模型」，然后到「视频」或「画图」页使用。";
// Reading a model header or running the engine's help never takes this long;
// the bound only keeps a hung disk from holding the start for ever.
constexpr std::chrono::minutes kJobLimit{5};
constexpr std::uint64_t kMiB = 1ull << 20;
// At most one spawn per rung of the ladder, plus the first.
constexpr int kMaxSpawns = 4;

void note(EventSink& ev, const std::string& text) { ev.emit("server-note", nlohmann::ordered_json(text)); }

void send_status(App& app) { emit_server_status(app.events, server_status_snapshot(*app.state.server_slot)); }

// A job's own failure is reported before a stop, so a real error is not hidden by a cancellation;
// with neither, the wait must have run out of time.
template <class T>
std::string job_error(const Job<T>& job, std::stop_token stop) {
  if (job.failed()) return job.error_text();
  if (stop.stop_requested()) return kStartCancelled;
  return "读取超时";
}

// Gives a reading only for an NVIDIA primary card with a valid index. Callers rely on this: once
// they hold a value, they use hw.primary_gpu and the card without checking again.
std::optional<std::uint64_t> vram_in_use(App& app, const Hardware& hw, std::stop_token stop) {
  if (!hw.primary_gpu || *hw.primary_gpu >= hw.gpus.size() || hw.gpus[*hw.primary_gpu].vendor != "nvidia")
    return std::nullopt;
  HwEnv env = monitor_env();
  auto job = app.rt.blocking([hw, env] { return live_reading(hw, env); });
  auto r = job.wait(stop, kJobLimit);
  if (!r) return std::nullopt;
  return r->vram_used;
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

std::string join(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? sep : "") + v[i];
  return out;
}

// A missing or unreadable file counts as 0 bytes, so size sums still work without it.
std::uint64_t file_size_or_zero(const std::optional<std::string>& p) {
  if (!p) return 0;
  std::error_code ec;
  auto n = fs::file_size(*p, ec);
  return ec ? 0 : n;
}

// Removes each occurrence of `flag` together with the element after it.
ArgList drop_with_value(const ArgList& in, const std::string& flag) {
  // Dropping "-ngl" from {"-ngl", "99", "-c", "4096"} leaves {"-c", "4096"}; a flag in last place
  // is dropped alone.
  ArgList out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == flag) {
      ++i;
      continue;
    }
    out.push_back(in[i]);
  }
  return out;
}

// Values above 4294967295 give nothing instead of wrapping round.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  auto v = parse_u64(s);
  if (!v || *v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

// The context the server serves, from its /props.
std::optional<std::uint32_t> served_ctx(std::uint16_t port, const std::string& key,
                                        std::chrono::milliseconds limit, std::stop_token stop) {
  HttpClientOptions co;
  co.connect_timeout = limit;
  co.total_timeout = limit;
  // The request goes to this machine and may carry the API key, so neither a redirect nor a proxy
  // may take it elsewhere.
  co.follow_redirects = false;
  co.no_proxy = true;
  auto client = HttpClient::create(co);
  if (!client) return std::nullopt;
  HttpRequest rq;
  rq.url = "http://127.0.0.1:" + std::to_string(port) + "/props";
  if (!key.empty()) rq.headers.emplace_back("Authorization", "Bearer " + key);
  auto res = client->fetch(rq, 4u << 20, [&] { return stop.stop_requested(); });
  if (!res || res->head.status != 200) return std::nullopt;
  // Parsing without exceptions turns a bad body into a value that is not an object, which the next
  // check rejects.
  auto j = nlohmann::json::parse(res->body, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  const nlohmann::json* n = nullptr;
  if (auto g = j.find("default_generation_settings"); g != j.end() && g->is_object())
    if (auto c = g->find("n_ctx"); c != g->end()) n = &*c;
  // The top-level field is only a fallback for when the nested one is absent.
  if (!n)
    if (auto c = j.find("n_ctx"); c != j.end()) n = &*c;
  if (!n || !n->is_number_unsigned()) return std::nullopt;
  auto v = n->get<std::uint64_t>();
  // Zero counts as no answer, which lets the caller fall back to the size in the log.
  if (v == 0 || v > 0xFFFFFFFFull) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// Turns settings, level and engine facts into the options of the first try. It launches nothing
// itself; `fit_probe` is passed in so that the start can make it cancellable while the preview
// calls it directly.
StartAttempt first_attempt(const Settings& s, const Hardware& hw, const LocalModel& model, const Plan& plan,
                           const std::string& path, std::uint8_t level, const EngineInfo& engine,
                           const std::function<bool(const std::string&)>& fit_probe) {
  StartAttempt a;
  a.safe_level = level;
  a.base_args = apply_perf_settings_args(apply_safe_level_args(plan.args, level), s.perf_fa, s.perf_kv);
  auto custom = s.custom_args.find(path);
  a.custom_argv = split_custom_args(custom == s.custom_args.end() ? std::string() : custom->second).args;
  // From level 4 on, the projector is left out. The reason is kept beside it: "none" when the
  // model has no projector, "safe" when the level removed it, empty when it is used.
  a.mmproj = level <= 3 ? model.mmproj : std::nullopt;
  a.vision_off = !model.mmproj ? "none" : level >= 4 ? "safe" : "";

  const bool has_gpu = hw.primary_gpu.has_value();
  // The probe comes last because it may run the engine; without a GPU, with the user's own
  // placement flags, or for a model on the no_fit list it is never called.
  if (has_gpu && !has_placement_flags(a.custom_argv) && !contains(s.no_fit, path))
    a.use_fit = fit_probe(engine.server_path);
  // Speculative decoding is wanted only at level 0, and never on top of the user's own flags for
  // it.
  if (s.perf_spec == "off" || level != 0 || contains(s.no_spec, path)) a.spec_wanted = false;
  else a.spec_wanted = !has_spec_flags(a.custom_argv);
  std::string variant = to_lower_ascii(engine.variant);
  a.mtp_backend = has_gpu && (variant.starts_with("cuda") || variant.find("vulkan") != std::string::npos);
  a.mtp_heads = model.info.nextn_layers != 0;
  return a;
}

// Builds the argument list from the attempt without changing it, so it can be called again after
// each fallback. The speculative fields must be filled in beforehand.
ArgList attempt_plan_args(const StartAttempt& a, const LocalModel& model, bool ctx_given,
                          const std::vector<std::string>& devices) {
  ArgList args = a.base_args;
  if (a.use_fit) {
    // With fitting on, the engine decides the placement itself, so fixed layer counts would work
    // against it. The context is dropped too unless the caller asked for a size.
    args = drop_with_value(drop_with_value(args, "-ngl"), "--n-cpu-moe");
    if (!ctx_given) args = drop_with_value(args, "-c");
    // The margin is in MiB: an 800 MiB projector gives 800 + 1536 = 2336, no projector gives 1024,
    // and "mtp" adds 1024 to either.
    std::uint64_t target = a.mmproj ? file_size_or_zero(a.mmproj) / kMiB + 1536 : 1024;
    if (a.speculative == "mtp") target += 1024;
    args.insert(args.end(), {"--fit", "on", "--fit-target", std::to_string(target)});
    if (!ctx_given) {
      // This is the smallest context fitting may choose: a model trained for 8192 keeps 8192,
      // while one trained for 131072, or with an unknown length of 0, gets 16384.
      std::uint32_t n = model.info.context_length;
      args.insert(args.end(), {"--fit-ctx", std::to_string(n >= 1 && n <= 16383 ? n : 16384)});
    }
  }
  if (!devices.empty()) args.insert(args.end(), {"--device", join(devices, ",")});
  args.insert(args.end(), a.spec_args.begin(), a.spec_args.end());
  return args;
}

// One instance serves the whole process and is returned by reference, so a change made through it
// reaches later reads everywhere.
StartOptions& start_options() {
  static StartOptions o;
  return o;
}

nlohmann::ordered_json start_result_json(const StartResult& r) {
  auto opt = [](const std::optional<std::uint32_t>& v) {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json j;
  j["port"] = r.port;
  j["command"] = r.command;
  j["vision"] = r.vision;
  j["vision_off"] = r.vision_off;
  j["model_repo"] = r.model_repo ? nlohmann::ordered_json(*r.model_repo) : nlohmann::ordered_json(nullptr);
  // The two layer counts are shown as a pair or both as null, since one alone says nothing about
  // how much is on the GPU.
  bool layers = r.gpu_layers && r.total_layers;
  j["gpu_layers"] = layers ? opt(r.gpu_layers) : nullptr;
  j["total_layers"] = layers ? opt(r.total_layers) : nullptr;
  j["ctx"] = opt(r.ctx);
  j["vram_full"] = r.vram_full;
  j["auto_fit"] = r.auto_fit;
  j["safe_level"] = r.safe_level;
  j["spec"] = r.speculative;
  return j;
}

FitInput model_geometry(const fs::path& path, const GgufInfo& info) {
  return local_fit_input(info, catalog_match(path));
}

// Tries up to 30 ports from the base: 8080 covers 8080 to 8109. The upper end is capped at 65535,
// itself excluded, so the cast cannot wrap. When none is free the base is returned, and the caller
// gets no sign of it. `ours` is accepted without a test.
std::uint16_t choose_port(std::uint16_t base, const std::string& address, std::optional<std::uint16_t> ours) {
  unsigned end = std::min(65535u, static_cast<unsigned>(base) + 30u);
  for (unsigned q = base; q < end; ++q)
    if (q == ours || port_is_free(address, static_cast<std::uint16_t>(q))) return static_cast<std::uint16_t>(q);
  return base;
}

// Scans the whole log under its lock; later matches overwrite earlier ones, so the newest report
// wins.
LoadFacts read_load_facts(ServerLog& log) {
  LoadFacts f;
  std::lock_guard lk(log.mu);
  for (const auto& line : log.lines) {
    if (auto at = line.find("offloaded "); at != std::string::npos) {
      // From "offloaded 33/35 layers to GPU" the first word is "33/35", giving 33 and 35. Both
      // halves must parse, or the earlier pair stays.
      std::string rest = trim_unicode(line.substr(at + 10));
      std::string word = rest.substr(0, rest.find_first_of(" \t"));
      if (auto slash = word.find('/'); slash != std::string::npos) {
        auto x = parse_u32(word.substr(0, slash));
        auto y = parse_u32(word.substr(slash + 1));
        if (x && y) {
          f.gpu_layers = x;
          f.total_layers = y;
        }
      }
    }
    // The character after n_ctx is part of the match, which keeps out longer names such as
    // n_ctx_per_seq.
    if (line.find("llama_context: n_ctx ") != std::string::npos ||
        line.find("llama_context: n_ctx=") != std::string::npos) {
      if (auto v = parse_u32(trim_unicode(line.substr(line.rfind('=') + 1)))) f.ctx = v;
    }
  }
  return f;
}

// Until the engine's device list is known, all ids pass unchanged, because nothing can be ruled
// out. Otherwise the order is kept and unknown ids go to `dropped` if the caller wants them.
std::vector<std::string> known_gpu_devices(const std::vector<std::string>& ids,
                                           std::vector<std::string>* dropped) {
  std::optional<std::vector<EngineGpu>> list = engine_gpu_list_copy();
  if (!list) return ids;
  std::vector<std::string> keep;
  for (const auto& id : ids) {
    bool known = std::any_of(list->begin(), list->end(), [&](const EngineGpu& d) { return d.id == id; });
    if (known) keep.push_back(id);
    else if (dropped) dropped->push_back(id);
  }
  return keep;
}

namespace {

// The compatibility level of this start: the one stored for the model, raised
// (never lowered) by the page's request and stored when it rose.
std::uint8_t raise_safe_level(AppState& st, const std::string& path, std::optional<std::int64_t> asked) {
  std::lock_guard lk(st.settings_mu);
  auto it = st.settings.safe_levels.find(path);
  std::uint8_t stored = it == st.settings.safe_levels.end() ? 0 : it->second;
  // The comparison is done in 64 bits, before narrowing. A request of 9 over a stored 2 becomes 5
  // and is saved; a stored 7 is used as 5, and nothing is written.
  std::int64_t l = stored;
  if (asked && *asked > l) l = *asked;
  auto level = static_cast<std::uint8_t>(std::min<std::int64_t>(l, 5));
  if (level > stored) {
    st.settings.safe_levels[path] = level;
    (void)persist_settings(st.settings);
  }
  return level;
}

// Once the engine is ready: its crash watcher, what the start learned, and
// what the engine actually runs.
StartResult ready_result(App& app, const StartAttempt& a, const Hardware& hw, const std::string& path,
                         std::uint8_t level, std::stop_token stop) {
  AppState& st = app.state;
  const StartOptions& opt = start_options();
  auto slot = st.server_slot;
  auto log = st.server_log;
  std::optional<pid_t> pid;
  {
    // Only the pid is taken under the lock, which is free again before the watcher starts.
    std::lock_guard lk(slot->mu);
    if (slot->proc && slot->proc->child) pid = slot->proc->child->pid();
  }
  if (pid) {
    // The detached watcher outlives this call, so it holds its own copies of slot, log and pid;
    // the event sink is a reference and has to outlive the thread.
    std::thread([&events = app.events, slot, log, p = *pid, c = opt.crash] {
      server_crash_watch(events, slot, log, p, c);
    }).detach();
  }
  // Saved only now that the engine is ready, so the model is marked once a launch has worked. From
  // then on first_attempt leaves speculative decoding off for it.
  if (a.record_no_spec) {
    std::lock_guard lk(st.settings_mu);
    if (!contains(st.settings.no_spec, path)) {
      st.settings.no_spec.push_back(path);
      (void)persist_settings(st.settings);
    }
  }

  StartResult r;
  r.port = a.port;
  r.command = a.command;
  r.vision = a.mmproj.has_value();
  r.vision_off = a.vision_off;
  r.model_repo = repo_from_model_folder(path);
  LoadFacts facts = read_load_facts(*log);
  r.gpu_layers = facts.gpu_layers;
  r.total_layers = facts.total_layers;
  // What the server says it serves wins over the log: an engine asked for
  // more than the model was trained for logs the asked size but serves the
  // trained one, and that is what a long prompt meets.
  {
    std::string key;
    {
      // The key is copied so that the slot is not locked during the HTTP request.
      std::lock_guard lk(slot->mu);
      if (slot->proc) key = slot->proc->api_key;
    }
    r.ctx = served_ctx(a.port, key, opt.wait.request_timeout, stop);
  }
  if (!r.ctx) r.ctx = facts.ctx;
  if (auto used = vram_in_use(app, hw, stop)) {
    // Within 200 MiB of the card's size counts as full: 7992 MiB used on an 8192 MiB card. A size
    // of 0 is unknown and never full.
    std::uint64_t v = hw.gpus[*hw.primary_gpu].vram_bytes;
    r.vram_full = v != 0 && *used + 200 * kMiB >= v;
  }
  r.auto_fit = a.use_fit;
  r.safe_level = level;
  r.speculative = a.speculative;
  return r;
}

}  // namespace

// Runs the start from displacing older ones to the final result. Each early return passes through
// `release`, and once an engine has been spawned a failure goes through `give_up`, so no failed
// start leaves its engine in the slot.
std::expected<StartResult, std::string> run_start_model(App& app, const StartRequest& req,
                                                        std::stop_token outer_stop) {
  AppState& st = app.state;
  const StartOptions& opt = start_options();
  auto slot = st.server_slot;
  auto log = st.server_log;
  const std::string& path = req.path;

  auto engine = read_engine_info();
  if (!engine) return std::unexpected(kNoEngine);

  // Starts close together would stop each other's engines: the newest start
  // replaces the one under way, which gives up ("已取消") before this one
  // goes on.
  std::stop_source mine;
  // Joins the caller's stop with the one a newer start sends; if the caller has already stopped,
  // the callback runs right here.
  std::stop_callback relay(outer_stop, [&mine] { mine.request_stop(); });
  {
    // The older start is told to stop before start_mu is waited for, as it holds that mutex and
    // would otherwise run to its end first.
    std::lock_guard lk(slot->mu);
    if (slot->start_stop) slot->start_stop->request_stop();
    slot->start_stop = mine;
  }
  struct Release {
    ServerSlot& slot;
    std::stop_source& mine;
    ~Release() {
      std::lock_guard lk(slot.mu);
      // A newer start may have put its own source here by now; clearing that would leave the newer
      // start impossible to displace.
      if (slot.start_stop && *slot.start_stop == mine) slot.start_stop.reset();
    }
  } release{*slot, mine};
  std::unique_lock starting(slot->start_mu);
  const std::stop_token stop = mine.get_token();
  // A still newer start may have displaced this one while it waited for the mutex.
  if (stop.stop_requested()) return std::unexpected(kStartCancelled);

  std::uint64_t stops0;
  {
    std::lock_guard lk(slot->mu);
    // Noted after the wait, so stops meant for the previous start do not cancel this one.
    stops0 = slot->stops;
  }
  auto cancelled = [&] {
    if (stop.stop_requested()) return true;
    std::lock_guard lk(slot->mu);
    return slot->stops != stops0;
  };

  // All engines must be gone before the memory reading below, or their use would be planned around
  // as if it belonged to other programs.
  stop_image_engine();
  // An engine left by an earlier run of the program would keep the model's
  // memory and the port.
  end_orphaned_engine(data_dir());
  if (kill_server_child(*slot)) {
    send_status(app);
    // The pause is needed only when a child was really stopped.
    if (!sleep_unless_stopped(opt.after_stop, stop)) return std::unexpected(kStartCancelled);
  }

  auto hwr = hardware_info(app, false, stop);
  if (!hwr) return std::unexpected(hwr.error());
  Hardware hw = std::move(*hwr);
  if (auto used = vram_in_use(app, hw, stop)) {
    hw.gpus[*hw.primary_gpu].vram_used_bytes = *used;
    set_vram_baseline(*used);
  }
  // The whole start works from this copy, so settings changed meanwhile do not mix into it. The
  // level is therefore carried separately, since it may be raised after the copy is made.
  const Settings s = settings_snapshot(st);
  apply_gpu_selection(hw, s.gpu_devices);

  const bool imported = contains(s.imported, path);
  auto eval_job = app.rt.blocking([hw, path, imported] { return evaluate_model_file(hw, path, imported); });
  auto evaluated = eval_job.wait(stop, kJobLimit);
  if (!evaluated) return std::unexpected(job_error(eval_job, stop));
  if (!*evaluated) return std::unexpected(evaluated->error());
  const LocalModel model = std::move(**evaluated);
  if (model.info.is_diffusion) return std::unexpected(kDiffusion);

  const Plan plan = estimate_fit(hw, model_geometry(path, model.info), req.ctx.value_or(model.best_ctx));

  // Raised only after the model has been read and accepted, so a rejected file leaves the stored
  // level alone.
  const std::uint8_t level = raise_safe_level(st, path, req.safe);

  auto custom = s.custom_args.find(path);
  SplitArgs split = split_custom_args(custom == s.custom_args.end() ? std::string() : custom->second);
  if (!split.args.empty()) {
    std::string text = "[启动器] 使用自定义启动参数：" + join(split.args, " ");
    if (!split.dropped.empty()) text += "（已忽略 " + join(split.dropped, " ") + "，这些由软件管理）";
    note(app.events, text);
  }
  // The probe runs as a job to keep the wait cancellable; a stop, failure or timeout counts as no
  // fitting support.
  StartAttempt a = first_attempt(s, hw, model, plan, path, level, *engine, [&](const std::string& p) {
    auto job = app.rt.blocking([p, stop] { return fit_support_probe(p, stop); });
    return job.wait(stop, kJobLimit).value_or(false);
  });

  std::vector<std::string> dropped;
  const std::vector<std::string> devices = known_gpu_devices(s.gpu_devices, &dropped);
  if (!dropped.empty())
    note(app.events, "[启动器] 当前引擎找不到显卡 " + join(dropped, " ") + "，已不再指定它");

  // Each pass launches one engine. With kMaxSpawns at 4, a failure on the pass where spawns is 3
  // is final.
  for (int spawns = 0;; ++spawns) {
    if (cancelled()) return std::unexpected(kStartCancelled);
    {
      // Asked again on every pass, because a fallback may have changed what the attempt wants. A
      // probe without an answer means no speculative flags.
      auto job = app.rt.blocking([p = engine->server_path, w = a.spec_wanted, h = a.mtp_heads,
                                  b = a.mtp_backend, stop] { return spec_flags_probe(p, w, h, b, stop); });
      SpecFlags sf = job.wait(stop, kJobLimit).value_or(SpecFlags{});
      a.spec_args = sf.args;
      a.speculative = sf.kind;
    }
    // Chosen anew for each launch, since a port can be taken between two tries.
    a.port = choose_port(s.port, s.lan_access ? "0.0.0.0" : "127.0.0.1");
    const std::uint64_t to_load = model.info.total_bytes + file_size_or_zero(a.mmproj);

    ArgList args = attempt_plan_args(a, model, req.ctx.has_value(), devices);

    if (!a.speculative.empty())
      note(app.events, std::string("[启动器] 已开启投机解码加速：") +
                           (a.speculative == "mtp" ? "MTP 多词预测（模型自带的预测头）" : "n-gram 重复内容加速") +
                           "，回答内容和不加速时完全一样");

    SpawnRequest sr;
    sr.engine_path = engine->server_path;
    sr.model_path = path;
    sr.model_name = model.name;
    sr.mmproj = a.mmproj;
    sr.plan_args = args;
    sr.custom_args = a.custom_argv;
    sr.port = a.port;
    sr.lan_access = s.lan_access;
    sr.bytes_to_load = to_load;
    sr.level = level;
    sr.stop = stop;
    auto cmd = spawn_llama_server(app.events, slot, log, sr);
    if (!cmd) return std::unexpected(cmd.error());
    a.command = *cmd;
    // This start stops only its own engine, never one that took the slot
    // after it (the image engine's start or a user's stop may empty it).
    std::shared_ptr<Child> own;
    {
      // Holding the child itself, not just the slot, lets give_up recognise its own engine later.
      std::lock_guard lk(slot->mu);
      if (slot->proc) own = slot->proc->child;
    }
    // The child is killed before the status is sent, so the page is told about the slot as it is
    // afterwards.
    auto give_up = [&](std::string text) {
      kill_own_server_child(*slot, own);
      send_status(app);
      return std::unexpected(std::move(text));
    };
    send_status(app);
    // A stop that came while the engine was being started.
    if (cancelled()) return give_up(kStartCancelled);

    auto ready = wait_until_ready(a.port, a.use_fit, *slot, *log, opt.wait, stop);
    if (ready) {
      send_status(app);
      break;
    }
    // Cancellation is tested before the failure is judged: a stop ends the engine too, and would
    // otherwise look like a crash and trigger a retry.
    std::string failure = ready.error();
    if (cancelled()) return give_up(kStartCancelled);
    // A server that never answered must not keep its memory and port.
    if (failure == kLoadTimeout) return give_up(failure);
    // The count is tested first, so choose_fallback is not consulted when no launch is left to use
    // its choice.
    send_status(app);
    // A child left running (the fitting stall) must not outlive the start.
    if (spawns + 1 >= kMaxSpawns || !choose_fallback(failure, a, path, st, app.events))
      return give_up(failure);
  }

  // start_mu is still held here, so another start cannot replace the engine through this function
  // while its facts are gathered.
  return ready_result(app, a, hw, path, level, stop);
}

}  // namespace sx
