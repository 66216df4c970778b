/*
 * Turns the state of the engine child into a snapshot of how far it has loaded, worked out anew at
 * each call from its byte counter and the newest log lines. The speed comes from the sample the
 * previous call left in the slot, so all callers share one sample. The slot's mutex is held to the
 * end and the log's is taken inside it, so code that needs both must keep that order.
 */
#include "server/load_progress.hpp"

#include <nlohmann/json.hpp>

#include "server/ready_wait.hpp"
#include "util/text.hpp"

namespace sx {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kStageLines = 60;
constexpr size_t kLastLogChars = 160;

struct StageRow {
  std::vector<const char*> any;
  const char* also;  // a second word the line must hold as well, or null
  const char* stage;
};

// The first row that hits wins, so order matters: a line with both "llama_kv_cache" and "offload"
// counts as the cache stage. Words must be lower case, as the line is lowered before the search.
const std::vector<StageRow>& stage_rows() {
  static const std::vector<StageRow> rows = {
      {{"warming up", "warmup"}, nullptr, "预热模型（第一次计算）"},
      {{"clip_model_loader", "mtmd", "mmproj"}, nullptr, "加载看图模块"},
      {{"llama_kv_cache", "llama_context", "kv cache"}, nullptr, "分配对话缓存"},
      {{"load_tensors", "offload", "model buffer size"}, nullptr, "读取模型权重"},
      {{"llama_model_loader", "print_info"}, nullptr, "读取模型信息"},
      {{"ggml_cuda_init", "ggml_vulkan"}, nullptr, "初始化显卡"},
      {{"found "}, "device", "初始化显卡"},
  };
  return rows;
}

}  // namespace

nlohmann::ordered_json load_progress_json(const LoadProgress& p) {
  nlohmann::ordered_json j;
  j["running"] = p.running;
  j["ready"] = p.ready;
  j["stage"] = p.stage;
  j["read_bytes"] = p.read_bytes;
  j["total_bytes"] = p.total_bytes;
  j["fraction"] = p.fraction;
  j["speed_bps"] = p.speed_bps;
  j["elapsed_s"] = p.elapsed_s;
  j["last_log"] = p.last_log;
  return j;
}

std::string load_stage(const std::vector<std::string>& newest_first) {
  for (const auto& line : newest_first) {
    std::string low = to_lower_ascii(line);
    for (const auto& row : stage_rows()) {
      bool hit = false;
      for (const char* w : row.any) hit = hit || low.find(w) != std::string::npos;
      if (hit && row.also) hit = low.find(row.also) != std::string::npos;
      if (hit) return row.stage;
    }
  }
  return "启动推理引擎";
}

LoadProgress load_progress(ServerSlot& slot, ServerLog& log) {
  LoadProgress out;
  std::lock_guard lk(slot.mu);
  if (!slot.proc) return out;
  ServerProc& p = *slot.proc;
  std::uint64_t read = p.child ? process_read_bytes(p.child->pid()) : 0;
  auto now = Clock::now();
  double speed = 0.0;
  if (p.progress_sample && now >= p.progress_sample->first) {
    double dt = std::chrono::duration<double>(now - p.progress_sample->first).count();
    if (dt > 0.2) {
      std::uint64_t b0 = p.progress_sample->second;
      // The counter can fall, for instance when mapped pages leave memory, and an unsigned
      // difference would wrap. From 100 MB to 350 MB in 0.5 s gives 500 MB/s.
      speed = static_cast<double>(read > b0 ? read - b0 : 0) / dt;
    }
  }
  p.progress_sample = std::make_pair(now, read);

  // -1 means unknown: not ready, and no whole-file read with a known size to measure against.
  double fraction = -1.0;
  if (p.ready) {
    fraction = 1.0;
  } else if (p.reads_whole_file && p.total_bytes != 0) {
    fraction = static_cast<double>(read) / static_cast<double>(p.total_bytes);
    // Only ready gives 1, as the counter can pass the file size before loading ends.
    if (fraction >= 0.99) fraction = 0.99;
  }

  std::vector<std::string> newest;
  {
    std::lock_guard lg(log.mu);
    for (auto it = log.lines.rbegin(); it != log.lines.rend() && newest.size() < kStageLines; ++it)
      newest.push_back(*it);
  }

  out.running = true;
  out.ready = p.ready;
  out.stage = p.ready ? "已就绪" : load_stage(newest);
  out.read_bytes = read;
  out.total_bytes = p.total_bytes;
  out.fraction = fraction;
  out.speed_bps = speed;
  out.elapsed_s = now > p.started
                      ? static_cast<std::uint64_t>(
                            std::chrono::duration_cast<std::chrono::seconds>(now - p.started).count())
                      : 0;
  out.last_log = newest.empty() ? std::string() : first_chars(newest.front(), kLastLogChars);
  return out;
}

}  // namespace sx
