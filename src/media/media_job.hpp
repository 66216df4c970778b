#pragma once
// Picture and video jobs on the running sd-server, and what they need of the
// engine: its state, the loaded model's traits, its log and exit code. Tests
// hand in their own view of the engine and a short poll interval.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "imagegen/gallery.hpp"
#include "util/http.hpp"

namespace sx {

struct EngineView {
  bool running = false;
  bool ready = false;
  std::string model;
  std::string quant;
  std::uint16_t port = 0;
  std::uint64_t launch = 0;
};

// What a job needs to know of the loaded model.
struct MediaModel {
  std::string name;
  std::string kind = "image";
  bool edit = false;
  bool edit_only = false;
  bool end_frame = false;
  std::string sampler;
  float cfg = 0;
  float flow_shift = 0;
  std::uint32_t fps = 0;
  std::uint32_t refs = 0;
};

struct MediaEnv {
  std::function<EngineView()> snapshot;
  std::function<std::optional<MediaModel>(const std::string& id)> find_model;
  std::function<std::vector<std::string>()> log;            // engine output, oldest first
  std::function<std::optional<int>()> exit_code;            // of an engine that ended on its own
  std::chrono::milliseconds poll{1000};
};

// The engine as the running program sees it.
MediaEnv default_media_env();

struct LoraSel {
  std::string name;
  float weight = 1.0f;
  bool high_noise = false;
};

struct GenRequest {
  std::string prompt, negative_prompt;
  std::uint32_t width = 0, height = 0, steps = 0;
  float cfg_scale = 0;
  std::int64_t seed = -1;
  std::uint32_t count = 1;
  std::optional<std::string> ref_image;
  std::vector<std::string> ref_images;
  std::optional<float> strength;
  std::vector<LoraSel> loras;
};

struct VideoRequest {
  std::string prompt, negative_prompt;
  std::uint32_t width = 0, height = 0, steps = 0, frames = 0;
  std::int64_t seed = -1;
  std::optional<std::string> init_image, end_image;
  std::vector<std::string> ref_images;
  std::vector<LoraSel> loras;
};

// The client of one job: no user agent and no time limit, as the engine
// takes as long as it takes; the loopback address never goes through a proxy.
std::expected<HttpClient, std::string> engine_client();

// Readers with the JSON reader's messages ("missing field `prompt`").
std::expected<GenRequest, std::string> read_gen_request(const nlohmann::json& v);
std::expected<VideoRequest, std::string> read_video_request(const nlohmann::json& v);

// A seed of 0 or more stays; a negative one is drawn from the clock.
std::int64_t pick_seed(std::int64_t requested);
// The model text of a record: name, a blank, the quantisation without "local:".
std::string record_model_text(const std::string& name, const std::string& quant);
// A 32-bit float widened for a request body; null when not finite.
nlohmann::json f32_json(float f);
// The first `n` characters (not bytes) of a UTF-8 text.
std::string first_chars(const std::string& s, std::size_t n);

// The LoRA entries for the engine, one per selection; nothing when none was
// picked (and then no request is made).
std::expected<std::optional<nlohmann::json>, std::string> check_loras(const HttpClient& http,
                                                                      const std::string& base,
                                                                      const std::vector<LoraSel>& sels,
                                                                      std::stop_token stop = {});

std::expected<std::vector<ImageRecord>, std::string> generate_image_job(const GenRequest& req,
                                                                        const MediaEnv& env,
                                                                        std::stop_token stop = {});
std::expected<std::vector<ImageRecord>, std::string> generate_video_job(const VideoRequest& req,
                                                                        const MediaEnv& env,
                                                                        std::stop_token stop = {});
// Asks the engine to cancel the video job being polled, if any.
void cancel_video_job();

// Why the engine ended during a video job, with the last lines of its log.
std::string video_exit_report(const std::vector<std::string>& log, std::optional<int> exit_code);

}  // namespace sx
