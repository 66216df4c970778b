// Picture jobs: one request to the engine, the pictures written as works and
// recorded at the front of the gallery.
#include <algorithm>
#include <chrono>

#include "app/dispatcher.hpp"
#include "imagegen/works_dir.hpp"
#include "media/media_job.hpp"
#include "util/base64.hpp"
#include "util/paths.hpp"
#include "util/text.hpp"

namespace sx {

namespace {

using J = nlohmann::json;

// Accepts both a data URL and bare base64: "data:image/png;base64,AAAA" gives "AAAA", and text
// without a comma comes back whole. A comma is not part of the base64 alphabet, so the first one
// can only end a header.
std::string after_comma(const std::string& s) {
  auto c = s.find(',');
  return c == std::string::npos ? s : s.substr(c + 1);
}

// Drops only the last extension: "/loras/style.v2.safetensors" gives "style.v2". That is the form
// a selected LoRA name is compared with.
std::string file_stem_lossy(const std::string& p) {
  return utf8_lossy(std::filesystem::path(p).stem().string());
}

// Wall-clock time, used for names and records. Durations are taken from the steady clock instead,
// since this one can be set back during a job. A clock before 1970 counts as 0.
std::int64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : ms;
}

}  // namespace

// Turns the chosen LoRAs into the entries a job sends, asking the engine which ones it knows. An
// empty optional means none was chosen, so callers leave the "lora" key out. An error means the
// whole job must not start: a single unknown LoRA refuses all of them. Picture and video jobs
// share this.
std::expected<std::optional<J>, std::string> check_loras(const HttpClient& http, const std::string& base,
                                                         const std::vector<LoraSel>& sels,
                                                         std::stop_token stop) {
  if (sels.empty()) return std::optional<J>{};
  HttpRequest rq;
  rq.url = base + "/sdapi/v1/loras";
  auto r = http.fetch(rq, 64u << 20, [stop] { return stop.stop_requested(); });
  if (!r || r->head.status < 200 || r->head.status >= 300)
    return std::unexpected(std::string(
        "当前的画图 / 视频引擎版本不支持 LoRA，请到「模型 → 画图 / 视频模型」点「检查更新」升级引擎"));
  J list = J::array();
  // Parsing is told not to throw. The list may come bare or under "loras"; any other answer, also
  // one that is not JSON, leaves the list empty, and the first chosen LoRA is then reported as not
  // found.
  auto v = J::parse(r->body, nullptr, false);
  if (v.is_array()) list = v;
  else if (v.is_object() && v.contains("loras") && v["loras"].is_array()) list = v["loras"];
  J out = J::array();
  for (const auto& s : sels) {
    // Points into `list`, which must not change until the entry below has been built.
    const J* hit = nullptr;
    for (const auto& item : list) {
      std::string name;
      if (item.is_object() && item.contains("name") && item["name"].is_string()) name = item["name"];
      // A LoRA matches by its listed name or by its file's stem, and the first match in the
      // engine's order wins.
      bool stem = item.is_object() && item.contains("path") && item["path"].is_string() &&
                  file_stem_lossy(item["path"].get<std::string>()) == s.name;
      if (name == s.name || stem) {
        hit = &item;
        break;
      }
    }
    if (!hit)
      return std::unexpected("引擎没找到 LoRA「" + s.name +
                             "」。请确认它在 LoRA 文件夹里，然后重新启动画图 / 视频引擎再试");
    // The engine's own path is preferred, so a LoRA in a subfolder is named the way the engine
    // lists it; its name is the next choice.
    J path;
    if (hit->is_object() && hit->contains("path") && (*hit)["path"].is_string()) path = (*hit)["path"];
    else if (hit->is_object() && hit->contains("name") && (*hit)["name"].is_string()) path = (*hit)["name"];
    else path = s.name;
    J e;
    e["path"] = path;
    // The weight is held to -2 to 2: 3.5 is sent as 2, and -5 as -2.
    e["multiplier"] = f32_json(std::clamp(s.weight, -2.0f, 2.0f));
    e["is_high_noise"] = s.high_noise;
    out.push_back(std::move(e));
  }
  return std::optional<J>(std::move(out));
}

// Runs on the calling thread until the pictures are on disk. Each check that can refuse the
// request comes before the POST, and nothing is written until the whole answer has been validated.
std::expected<std::vector<ImageRecord>, std::string> generate_image_job(const GenRequest& req,
                                                                        const MediaEnv& env,
                                                                        std::stop_token stop) {
  EngineView eng = env.snapshot();
  if (!eng.running || !eng.ready) return std::unexpected(std::string("画图模型还没加载好"));
  std::int64_t seed = pick_seed(req.seed);
  // An unknown model is allowed here, unlike in a video job: it is treated as one without edit
  // abilities and recorded under the name "image".
  std::optional<MediaModel> model = env.find_model ? env.find_model(eng.model) : std::nullopt;

  J body;
  body["prompt"] = req.prompt;
  body["negative_prompt"] = req.negative_prompt;
  body["width"] = req.width;
  body["height"] = req.height;
  body["steps"] = req.steps;
  body["cfg_scale"] = f32_json(req.cfg_scale);
  body["seed"] = seed;
  // One to four pictures a request: 0 becomes 1, and 9 becomes 4.
  body["batch_size"] = req.count == 0 ? 1u : std::min(req.count, 4u);

  // The single reference picture goes first, then the others up to four in total. With it and five
  // more, the last two are dropped. Order matters, since img2img uses only the front one.
  std::vector<std::string> inputs;
  if (req.ref_image && !req.ref_image->empty()) inputs.push_back(*req.ref_image);
  for (const auto& r : req.ref_images)
    if (inputs.size() < 4 && !r.empty()) inputs.push_back(r);
  if (inputs.size() > 4) inputs.resize(4);

  std::string endpoint;
  if (inputs.empty()) {
    endpoint = "txt2img";
    if (model && model->edit_only)
      return std::unexpected(model->name + " 只能改图，请先选一张要修改的图片");
  } else if (model && model->edit) {
    // An edit model takes all inputs as extra images beside the prompt, so it stays on txt2img.
    // Other models start from one picture and need a strength as well.
    endpoint = "txt2img";
    body["extra_images"] = inputs;
  } else {
    endpoint = "img2img";
    body["init_images"] = J::array({inputs.front()});
    // Strength defaults to 0.6 and is held to 0.05 to 1, so a request for 0 is sent as 0.05.
    body["denoising_strength"] = f32_json(std::clamp(req.strength.value_or(0.6f), 0.05f, 1.0f));
  }

  auto http = engine_client();
  if (!http) return std::unexpected("画图引擎没有响应：" + http.error());
  std::string base = "http://127.0.0.1:" + std::to_string(eng.port);
  auto loras = check_loras(*http, base, req.loras, stop);
  if (!loras) return std::unexpected(loras.error());
  if (*loras) body["lora"] = **loras;

  // Started after the LoRA check, so the recorded seconds cover the picture request and the
  // reading of its answer, not the check.
  auto start = std::chrono::steady_clock::now();
  HttpRequest rq;
  rq.method = "POST";
  rq.url = base + "/sdapi/v1/" + endpoint;
  rq.headers = {{"Content-Type", "application/json"}};
  // With the replace handler, invalid UTF-8 in a prompt becomes the replacement character; the
  // default handler would throw.
  rq.body = body.dump(-1, ' ', false, J::error_handler_t::replace);
  // No time limit: a picture takes as long as the engine needs. Only the
  // program's end stops the wait.
  auto res = http->fetch(rq, std::size_t(1) << 31, [stop] { return stop.stop_requested(); });
  if (!res) return std::unexpected("画图引擎没有响应：" + http_error_text(res.error()));
  long st = res->head.status;
  if (st < 200 || st >= 300)
    return std::unexpected("出图失败（HTTP " + std::to_string(st) + "）：" +
                           first_chars(utf8_lossy(res->body), 300));
  auto ans = J::parse(res->body, nullptr, false);
  if (ans.is_discarded()) return std::unexpected(std::string("出图结果解析失败：expected value"));
  if (!ans.is_object()) return std::unexpected("出图结果解析失败：invalid type: " + Args::describe(ans));
  if (!ans.contains("images")) return std::unexpected(std::string("出图结果解析失败：missing field `images`"));
  const J& imgs = ans["images"];
  if (!imgs.is_array()) return std::unexpected("出图结果解析失败：invalid type: " + Args::describe(imgs));
  // Every entry is checked before the first is saved, so a malformed batch leaves no files, and
  // the string reads below cannot throw.
  for (const auto& i : imgs)
    if (!i.is_string()) return std::unexpected("出图结果解析失败：invalid type: " + Args::describe(i));
  if (imgs.empty()) return std::unexpected(std::string("引擎没有返回图片，请查看画图日志"));

  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // One time serves the whole batch. Its pictures differ by the number at the end of the name,
  // counted from 1.
  std::int64_t time = now_ms();
  auto dir = works_dir();
  std::string model_text = record_model_text(model ? model->name : "image", eng.quant);

  std::vector<ImageRecord> made;
  std::optional<std::string> failure;
  for (std::size_t i = 0; i < imgs.size(); ++i) {
    auto bytes = base64_decode(trim_ascii(after_comma(imgs[i].get<std::string>())));
    if (!bytes) {
      failure = "图片数据损坏：" + bytes.error();
      break;
    }
    auto path = write_new_work(dir, "Sarvenix_" + std::to_string(time) + "_" + std::to_string(i + 1),
                               "png", *bytes);
    if (!path) {
      failure = "保存图片失败：" + path.error() + "（" + path_text(dir) +
                "）。可以在「设置 → 模型存放」里换一个作品保存位置";
      break;
    }
    ImageRecord r;
    r.path = path_text(*path);
    r.prompt = req.prompt;
    r.negative_prompt = req.negative_prompt;
    r.model = model_text;
    r.width = req.width;
    r.height = req.height;
    r.steps = req.steps;
    r.cfg_scale = req.cfg_scale;
    // Each picture is recorded with its own seed, counted up from the one sent: with 100, the
    // third picture gets 102.
    r.seed = seed + static_cast<std::int64_t>(i);
    r.time = time;
    r.secs = secs;
    made.push_back(std::move(r));
  }
  // Pictures already written keep their records even when a later one of
  // the batch fails, so no work lies on disk unseen.
  if (!made.empty())
    update_image_records([&](std::vector<ImageRecord>& all) { all.insert(all.begin(), made.begin(), made.end()); });
  // The caller gets only the error, even if earlier pictures were kept: when the second of three
  // fails, the first is in the gallery but not in this result.
  if (failure) return std::unexpected(*failure);
  return made;
}

}  // namespace sx
