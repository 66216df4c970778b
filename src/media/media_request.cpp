// Reading picture and video requests, and the pieces both jobs share.
#include <chrono>
#include <cmath>
#include <limits>

#include "app/dispatcher.hpp"
#include "imagegen/sd_log.hpp"
#include "imagegen/sd_runtime.hpp"
#include "imagegen/model_table.hpp"
#include "media/media_job.hpp"
#include "util/text.hpp"

namespace sx {

namespace {

using J = nlohmann::json;

// Takes the wanted type as a phrase, so a text where an integer belongs ends in ", expected u32".
std::string bad_type(const J& v, const char* want) {
  return "invalid type: " + Args::describe(v) + ", expected " + want;
}

// Reads one object field by field; the first fault is kept.
class Fields {
 public:
  // Only a reference to the JSON is kept, so the value must outlive the reader. A value that is
  // not an object sets the fault here, and every later read then does nothing.
  explicit Fields(const J& v) : v_(v) {
    if (!v.is_object()) err_ = bad_type(v, "struct");
  }
  // Each reader fetches its value through here. Once a fault is set this returns null, so later
  // fields are neither read nor able to replace the first message. Null without a fault means an
  // optional key is absent, and the caller's default stays.
  const J* get(const char* k, bool required) {
    if (err_) return nullptr;
    auto it = v_.find(k);
    if (it == v_.end()) {
      if (required) err_ = std::string("missing field `") + k + "`";
      return nullptr;
    }
    return &*it;
  }
  // An explicit JSON null is a type fault here even for an optional key; opt_text and opt_f32
  // treat null as absent instead.
  void text(const char* k, std::string& out, bool required) {
    if (auto x = get(k, required)) {
      if (x->is_string()) out = x->get<std::string>();
      else err_ = bad_type(*x, "a string");
    }
  }
  void opt_text(const char* k, std::optional<std::string>& out) {
    if (auto x = get(k, false); x && !x->is_null()) {
      if (x->is_string()) out = x->get<std::string>();
      else err_ = bad_type(*x, "a string");
    }
  }
  void u32(const char* k, std::uint32_t& out, bool required) {
    auto x = get(k, required);
    if (!x) return;
    // A float such as 512.0 is refused, not rounded. The JSON parser stores non-negative integers
    // as unsigned and negative ones as signed, hence the two range tests: 4294967296 fails the
    // first and -1 the second.
    if (!x->is_number_integer()) {
      err_ = bad_type(*x, "u32");
    } else if (x->is_number_unsigned() ? x->get<std::uint64_t>() > 0xffffffffu
                                       : x->get<std::int64_t>() < 0) {
      err_ = "invalid value: integer `" + x->dump() + "`, expected u32";
    } else {
      out = static_cast<std::uint32_t>(x->get<std::int64_t>());
    }
  }
  void i64(const char* k, std::int64_t& out, bool required) {
    auto x = get(k, required);
    if (!x) return;
    auto r = Args::as_i64(*x);
    if (r) out = *r;
    else err_ = r.error();
  }
  void f32(const char* k, float& out, bool required) {
    auto x = get(k, required);
    if (!x) return;
    if (x->is_number()) out = static_cast<float>(x->get<double>());
    else err_ = bad_type(*x, "f32");
  }
  void opt_f32(const char* k, std::optional<float>& out) {
    if (auto x = get(k, false); x && !x->is_null()) {
      if (x->is_number()) out = static_cast<float>(x->get<double>());
      else err_ = bad_type(*x, "f32");
    }
  }
  void boolean(const char* k, bool& out) {
    if (auto x = get(k, false)) {
      if (x->is_boolean()) out = x->get<bool>();
      else err_ = bad_type(*x, "a boolean");
    }
  }
  // Entries before a bad one stay in the output; the request readers return only the error in that
  // case, so the partial list is never seen.
  void texts(const char* k, std::vector<std::string>& out) {
    auto x = get(k, false);
    if (!x) return;
    if (!x->is_array()) {
      err_ = bad_type(*x, "a sequence");
      return;
    }
    for (const auto& e : *x) {
      if (!e.is_string()) {
        err_ = bad_type(e, "a string");
        return;
      }
      out.push_back(e.get<std::string>());
    }
  }
  void loras(const char* k, std::vector<LoraSel>& out) {
    auto x = get(k, false);
    if (!x) return;
    if (!x->is_array()) {
      err_ = bad_type(*x, "a sequence");
      return;
    }
    for (const auto& e : *x) {
      // Each entry gets its own reader, so its fault has to be copied to the outer one to stop the
      // request. An entry without a weight keeps 1.0.
      Fields f(e);
      LoraSel s;
      f.text("name", s.name, true);
      f.f32("weight", s.weight, false);
      f.boolean("high_noise", s.high_noise);
      if (f.err_) {
        err_ = f.err_;
        return;
      }
      out.push_back(std::move(s));
    }
  }
  const std::optional<std::string>& error() const { return err_; }

 private:
  const J& v_;
  std::optional<std::string> err_;
};

}  // namespace

// The order of the calls decides which fault is reported: with both prompt and width missing, the
// message names prompt. Only presence, type and integer range are checked, so a width of 0 passes
// through as given.
std::expected<GenRequest, std::string> read_gen_request(const J& v) {
  GenRequest r;
  Fields f(v);
  f.text("prompt", r.prompt, true);
  f.text("negative_prompt", r.negative_prompt, false);
  f.u32("width", r.width, true);
  f.u32("height", r.height, true);
  f.u32("steps", r.steps, true);
  f.f32("cfg_scale", r.cfg_scale, true);
  f.i64("seed", r.seed, false);
  f.u32("count", r.count, false);
  f.opt_text("ref_image", r.ref_image);
  f.texts("ref_images", r.ref_images);
  f.opt_f32("strength", r.strength);
  f.loras("loras", r.loras);
  if (f.error()) return std::unexpected(*f.error());
  return r;
}

// Unlike a picture request this one needs a frame count and takes no cfg_scale. An omitted seed
// stays -1, which pick_seed turns into one from the clock.
std::expected<VideoRequest, std::string> read_video_request(const J& v) {
  VideoRequest r;
  Fields f(v);
  f.text("prompt", r.prompt, true);
  f.text("negative_prompt", r.negative_prompt, false);
  f.u32("width", r.width, true);
  f.u32("height", r.height, true);
  f.u32("steps", r.steps, true);
  f.u32("frames", r.frames, true);
  f.i64("seed", r.seed, false);
  f.opt_text("init_image", r.init_image);
  f.opt_text("end_image", r.end_image);
  f.texts("ref_images", r.ref_images);
  f.loras("loras", r.loras);
  if (f.error()) return std::unexpected(*f.error());
  return r;
}

std::int64_t pick_seed(std::int64_t requested) {
  if (requested >= 0) return requested;
  auto ns = std::chrono::system_clock::now().time_since_epoch();
  auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(ns).count();
  // A clock set before 1970 gives a negative count, which would turn into a huge number in the
  // unsigned cast below.
  if (n < 0) return 1;
  // The remainder lies between 0 and 2147483646, so the result is never negative: 2147483650
  // nanoseconds give seed 3.
  return static_cast<std::int64_t>(static_cast<unsigned __int128>(n) % 2147483647u);
}

// Repeated prefixes all go, so "local:local:q4" becomes "q4". An empty quantisation leaves the
// name with a trailing blank.
std::string record_model_text(const std::string& name, const std::string& quant) {
  std::string q = quant;
  while (q.rfind("local:", 0) == 0) q.erase(0, 6);
  return name + " " + q;
}

J f32_json(float f) {
  if (!std::isfinite(f)) return nullptr;
  // Widening is exact and keeps the float's own rounding: 0.1f is written as 0.10000000149011612.
  return static_cast<double>(f);
}

std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte tells the length: 0xC3 starts two bytes, 0xE4 three, 0xF0 four. A stray
    // continuation byte counts as one character of one byte, so the loop always advances.
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    i += len;
    ++count;
  }
  // A sequence cut off at the end can carry the index past the text: one letter followed by a lone
  // 0xE4 gives 4 for a size of 2.
  return s.substr(0, std::min(i, s.size()));
}

std::expected<HttpClient, std::string> engine_client() {
  HttpClientOptions opt;
  opt.user_agent.clear();
  opt.connect_timeout = std::chrono::milliseconds(0);
  opt.no_proxy = true;
  return HttpClient::create(opt);
}

// The callbacks hold no state and ask the engine anew at each call, so a polling job sees changes.
// The poll interval keeps its default of one second.
MediaEnv default_media_env() {
  MediaEnv env;
  env.snapshot = [] {
    // One snapshot fills all the fields, so port and launch come from the same reading as running
    // and ready.
    ImageStatus st = image_engine_snapshot();
    EngineView v;
    v.running = st.running;
    v.ready = st.ready;
    v.model = st.model;
    v.quant = st.quant;
    v.port = st.port;
    v.launch = st.launch;
    return v;
  };
  env.find_model = [](const std::string& id) -> std::optional<MediaModel> {
    const ImageModelSpec* entry = find_image_model(id);
    if (!entry) return std::nullopt;
    MediaModel m;
    m.name = entry->name;
    m.kind = entry->kind;
    m.edit = entry->edit;
    m.edit_only = entry->edit_only;
    m.end_frame = entry->end_frame;
    m.sampler = entry->sampler;
    m.cfg = entry->cfg;
    m.flow_shift = entry->flow_shift;
    m.fps = entry->fps;
    m.refs = entry->refs;
    return m;
  };
  env.log = [] { return image_log_snapshot(); };
  env.exit_code = [] { return image_exit_code(); };
  return env;
}

}  // namespace sx
