// Video jobs: submitted to the engine, polled until they end, the video
// written as a work and recorded at the front of the gallery.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "imagegen/works_dir.hpp"
#include "media/media_job.hpp"
#include "util/base64.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace sx {

namespace {

using J = nlohmann::json;

// Names a running job for a cancel. The port belongs to it, because the id means something only to
// the engine that gave it.
struct VideoJobRef {
  std::uint16_t port = 0;
  std::string id;
};
// Guards `g_job`, which the job's thread sets and clears while a cancel may read it from another.
std::mutex g_job_mu;
// One slot, holding the job submitted last; empty when none is known.
std::optional<VideoJobRef> g_job;

// Changes ASCII letters only, so the bytes of UTF-8 text in a log line stay intact.
std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// The needles must be lower case, since the log is lowered before it is searched.
bool holds_any(const std::string& hay, std::initializer_list<const char*> needles) {
  for (const char* n : needles)
    if (hay.find(n) != std::string::npos) return true;
  return false;
}

// Waits `d` or until the stop is requested; false on a stop.
bool pause(std::chrono::milliseconds d, std::stop_token stop) {
  // The mutex is local and nobody notifies the variable: they exist only because the wait that a
  // stop token can interrupt needs them. The predicate stays false, so a spurious wake-up does not
  // shorten the pause.
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  cv.wait_for(lk, stop, d, [] { return false; });
  return !stop.stop_requested();
}

// Reads a count from the engine's answer. A missing key, a fraction, a negative number or one
// above 4294967295 gives nothing, and the caller falls back to its own value.
std::optional<std::uint32_t> non_negative(const J& o, const char* k) {
  if (!o.is_object() || !o.contains(k)) return std::nullopt;
  const J& v = o[k];
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 0xffffffffu) return v.get<std::uint32_t>();
  // For integers stored as signed. An unsigned value too large for the test above also comes
  // through here and is refused again: 2^64-1 reads as -1.
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 0xffffffffLL)
    return static_cast<std::uint32_t>(v.get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

// Builds the message for an engine that ended during a job: a likely reason, the exit code and the
// end of the log. The reason is searched for in the whole log, not only in the lines shown.
std::string video_exit_report(const std::vector<std::string>& log, std::optional<int> exit_code) {
  std::string all;
  for (const auto& l : log) {
    all += l;
    all += '\n';
  }
  all = lower_ascii(all);
  std::string reason;
  // The cases run from specific to general and the first match wins, so a log with both a memory
  // error and a tensor error is reported as memory. The exit code decides only when no known text
  // is found.
  if (holds_any(all, {"out of memory", "cudamalloc", "failed to allocate", "alloc_buffer",
                      "erroroutofdevicememory", "bad_alloc"}))
    reason = "显存或内存不够。可以换小一号的量化版本、缩短时长，关掉其他占显存的程序后再试。";
  else if (holds_any(all, {"failed to build model runners", "output head shape", "invalid tensor shape",
                           "unexpected tensor", "tensor shape mismatch", "unknown model architecture",
                           "get sd version from file failed"}))
    reason =
        "模型文件和画图引擎不兼容（文件内部结构对不上）。网上有些 GGUF 是专门给 ComfyUI "
        "转换的，画图引擎读不了。请在「模型」页这个模型的卡片上直接下载清单里的版本；如果已经是清单里的版本，到「画图」页点「检查更新」更新画图引擎。";
  else if (holds_any(all, {"illegal memory access", "misaligned address", "unspecified launch failure"}))
    reason = "显卡计算出错（非法内存访问）。常见原因是显卡超频或显存频率不稳定，请恢复默认频率后再试；也可能是引擎版本问题。";
  else if (exit_code && (*exit_code == 3 || *exit_code == 134))
    reason = "引擎检测到错误后主动退出了，具体原因见下面的日志。";
  else
    reason = "多半是显存或内存不够，也可能是引擎版本问题（可以在「设置」里更新画图引擎）。";
  std::string code;
  if (exit_code) {
    char buf[32];
    // Printed as unsigned hexadecimal, so 134 shows as 0x86 and -1 as 0xFFFFFFFF.
    std::snprintf(buf, sizeof buf, "%X", static_cast<unsigned>(*exit_code));
    code = std::string("（退出码 0x") + buf + "）";
  }
  std::vector<std::string> tail;
  // Walks back from the newest line until eight are kept, then restores their order. Lines that
  // start with a bar and hold at least two are skipped, so they do not push the useful ones out:
  // ten plain lines followed by two of these give plain lines three to ten.
  for (auto it = log.rbegin(); it != log.rend() && tail.size() < 8; ++it) {
    if (!it->empty() && (*it)[0] == '|' && std::count(it->begin(), it->end(), '|') >= 2) continue;
    tail.push_back(*it);
  }
  std::reverse(tail.begin(), tail.end());
  std::string joined;
  for (std::size_t i = 0; i < tail.size(); ++i) joined += (i ? "\n" : "") + tail[i];
  return "视频引擎中途退出了" + code + "：" + reason + "\n\n最后的日志：\n" + joined;
}

// Submits the job, then polls on the calling thread until it completes, fails, is cancelled or
// loses its engine. The first snapshot is kept throughout: its port addresses each poll, and its
// launch tells whether the same engine is still running.
std::expected<std::vector<ImageRecord>, std::string> generate_video_job(const VideoRequest& req,
                                                                        const MediaEnv& env,
                                                                        std::stop_token stop) {
  EngineView eng = env.snapshot();
  if (!eng.running || !eng.ready) return std::unexpected(std::string("视频模型还没加载好"));
  std::optional<MediaModel> model = env.find_model ? env.find_model(eng.model) : std::nullopt;
  // The model must be known here, because frame rate, sampler, guidance and the picture inputs it
  // accepts all come from it.
  if (!model || model->kind != "video") return std::unexpected(std::string("当前加载的不是视频模型"));
  std::int64_t seed = pick_seed(req.seed);
  auto made = engine_client();
  if (!made) return std::unexpected("视频引擎没有响应：" + made.error());
  const HttpClient& http = *made;
  std::string base = "http://127.0.0.1:" + std::to_string(eng.port);
  auto start = std::chrono::steady_clock::now();
  auto cancelled = [stop] { return stop.stop_requested(); };

  std::string job_id;
  // WebM is tried first. Only a 400 to that attempt leads to the second, with the same seed and
  // settings but WebP output. The second attempt either breaks out or returns, so the job id is
  // never empty after the loop.
  for (const char* format : {"webm", "webp"}) {
    J body;
    body["prompt"] = req.prompt;
    body["negative_prompt"] = req.negative_prompt;
    body["width"] = req.width;
    body["height"] = req.height;
    body["seed"] = seed;
    // Between 1 and 481 frames are asked for: 0 becomes 1, and 600 becomes 481.
    body["video_frames"] = req.frames == 0 ? 1u : std::min(req.frames, 481u);
    body["fps"] = model->fps;
    body["output_format"] = format;
    J sp;
    sp["sample_method"] = model->sampler;
    sp["sample_steps"] = req.steps;
    sp["guidance"] = J{{"txt_cfg", f32_json(model->cfg)}};
    // Sent only when the model sets a positive shift; otherwise the key is absent and the engine's
    // own choice stands.
    if (model->flow_shift > 0) sp["flow_shift"] = f32_json(model->flow_shift);
    body["sample_params"] = sp;
    auto loras = check_loras(http, base, req.loras, stop);
    if (!loras) return std::unexpected(loras.error());
    if (*loras) body["lora"] = **loras;
    if (req.init_image && !req.init_image->empty()) body["init_image"] = *req.init_image;
    else if (model->edit_only) return std::unexpected(model->name + " 需要先上传一张图片当第一帧");
    // An end picture given to a model without support for one is dropped without an error, while a
    // missing first frame or reference that the model needs refuses the job.
    if (req.end_image && !req.end_image->empty() && model->end_frame) body["end_image"] = *req.end_image;
    if (model->refs > 0) {
      J refs = J::array();
      // Empty entries do not count toward the model's limit. With a limit of 2, the list "", A, B,
      // C sends A and B.
      for (const auto& r : req.ref_images)
        if (!r.empty() && refs.size() < model->refs) refs.push_back(r);
      if (refs.empty()) return std::unexpected(model->name + " 需要至少上传一张参考图片");
      body["ref_images"] = refs;
    }
    HttpRequest rq;
    rq.method = "POST";
    rq.url = base + "/sdcpp/v1/vid_gen";
    rq.headers = {{"Content-Type", "application/json"}};
    rq.body = body.dump(-1, ' ', false, J::error_handler_t::replace);
    auto res = http.fetch(rq, 64u << 20, cancelled);
    if (!res) return std::unexpected("视频引擎没有响应：" + http_error_text(res.error()));
    auto ans = J::parse(res->body, nullptr, false);
    // An unreadable answer becomes null, so the checks below treat it as one without fields: an
    // accepted job then lacks its id, and a refused one is reported by status alone.
    if (ans.is_discarded()) ans = nullptr;
    long st = res->head.status;
    if (st == 400 && std::string(format) == "webm") continue;
    if (st == 200 || st == 202) {
      if (ans.is_object() && ans.contains("id") && ans["id"].is_string()) job_id = ans["id"];
      if (job_id.empty()) return std::unexpected(std::string("视频引擎没有返回任务编号"));
      break;
    }
    std::string why;
    if (ans.is_object() && ans.contains("error") && ans["error"].is_string()) why = ans["error"];
    else if (ans.is_object() && ans.contains("message") && ans["message"].is_string()) why = ans["message"];
    return std::unexpected("提交视频任务失败（HTTP " + std::to_string(st) + "）：" + why);
  }

  {
    // From here on cancel_video_job can find the job.
    std::lock_guard lk(g_job_mu);
    g_job = VideoJobRef{eng.port, job_id};
  }
  std::optional<std::string> failure;
  J result;
  // Every way out of this loop is a break with `failure` or `result` set. A return here would skip
  // the clearing of `g_job` below and leave a finished job open to cancelling.
  for (;;) {
    if (!pause(env.poll, stop)) {
      failure = "已取消";
      break;
    }
    EngineView now = env.snapshot();
    // An engine started anew since the job began does not know the job.
    if (!now.running || now.launch != eng.launch) {
      failure = video_exit_report(env.log ? env.log() : std::vector<std::string>{},
                                  env.exit_code ? env.exit_code() : std::nullopt);
      break;
    }
    HttpRequest rq;
    rq.url = base + "/sdcpp/v1/jobs/" + job_id;
    auto res = http.fetch(rq, std::size_t(1) << 31, cancelled);
    // A failed poll does not end the job. The next round looks at the engine first, so one that
    // has exited is noticed there, and a passing error costs one interval.
    if (!res) continue;
    auto ans = J::parse(res->body, nullptr, false);
    // An answer without a readable status is treated the same way, as is any status not handled
    // below, such as that of a job still in progress.
    if (!ans.is_object() || !ans.contains("status") || !ans["status"].is_string()) continue;
    std::string status = ans["status"];
    if (status == "completed") {
      // A completed job without a result leaves null here, which the check after the loop turns
      // into the message about missing video data.
      result = ans.contains("result") ? ans["result"] : J();
      break;
    }
    if (status == "failed") {
      std::string msg = "未知原因";
      if (ans.contains("error") && ans["error"].is_object() && ans["error"].contains("message") &&
          ans["error"]["message"].is_string())
        msg = ans["error"]["message"];
      failure = "视频生成失败：" + msg;
      break;
    }
    if (status == "cancelled") {
      failure = "已取消";
      break;
    }
  }
  {
    // Cleared only if the slot still names this job; a job submitted meanwhile keeps its entry.
    // The port is compared too, as two engines could give the same id.
    std::lock_guard lk(g_job_mu);
    if (g_job && g_job->id == job_id && g_job->port == eng.port) g_job.reset();
  }
  if (failure) return std::unexpected(*failure);

  if (!result.is_object() || !result.contains("b64_json") || !result["b64_json"].is_string())
    return std::unexpected(std::string("引擎没有返回视频数据"));
  auto bytes = base64_decode(trim_ascii(result["b64_json"].get<std::string>()));
  if (!bytes) return std::unexpected("视频数据损坏：" + bytes.error());
  // The extension follows what the engine says it made, not what was asked for. Anything but
  // "webp", or no word at all, counts as WebM.
  std::string ext = result.contains("output_format") && result["output_format"] == "webp" ? "webp" : "webm";
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  std::int64_t time = ms < 0 ? 0 : ms;
  auto dir = works_dir();
  auto path = write_new_work(dir, "Sarvenix_" + std::to_string(time), ext, *bytes);
  if (!path)
    return std::unexpected("保存视频失败：" + path.error() + "（" + path_text(dir) +
                           "）。可以在「设置 → 模型存放」里换一个作品保存位置");
  ImageRecord r;
  r.path = path_text(*path);
  r.prompt = req.prompt;
  r.negative_prompt = req.negative_prompt;
  r.model = record_model_text(model->name, eng.quant);
  r.width = req.width;
  r.height = req.height;
  r.steps = req.steps;
  r.cfg_scale = model->cfg;
  r.seed = seed;
  r.time = time;
  // Measured from before the submission until after the file is written, so it includes waiting
  // between polls and saving.
  r.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  r.kind = "video";
  // The engine's own frame count and rate are preferred; the requested frames and the model's rate
  // fill in when it gives none that can be used.
  r.frames = non_negative(result, "frame_count").value_or(req.frames);
  r.fps = non_negative(result, "fps").value_or(model->fps);
  update_image_records([&](std::vector<ImageRecord>& all) { all.insert(all.begin(), r); });
  return std::vector<ImageRecord>{r};
}

// Only asks the engine to cancel. The job itself ends when its polling sees the status
// "cancelled", so this returns without waiting for that, and failures to reach the engine are not
// reported.
void cancel_video_job() {
  std::optional<VideoJobRef> job;
  {
    // The reference is copied out so the lock is not held during the request; a job that ends
    // meanwhile can still clear the slot.
    std::lock_guard lk(g_job_mu);
    job = g_job;
  }
  if (!job) return;
  HttpClientOptions opt;
  opt.user_agent.clear();
  // The engine listens on this machine, which a proxy would not reach.
  opt.no_proxy = true;
  // A bounded wait: the engine answers a cancel at once or not at all.
  opt.total_timeout = std::chrono::seconds(10);
  auto http = HttpClient::create(opt);
  if (!http) return;
  HttpRequest rq;
  rq.method = "POST";
  rq.url = "http://127.0.0.1:" + std::to_string(job->port) + "/sdcpp/v1/jobs/" + job->id + "/cancel";
  (void)http->fetch(rq);
}

}  // namespace sx
