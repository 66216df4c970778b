/*
 * Sorts the engine's output into progress events and a bounded log. Reader callbacks trim each
 * line, try it as step progress and store it in the launch's ring otherwise. Each ring has its own
 * lock, while a separate mutex guards the pointer to the current ring; image_log_snapshot holds
 * both, pointer first, and code that needs both must keep that order.
 */
#include "imagegen/sd_log.hpp"

#include <nlohmann/json.hpp>

#include "app/ui_iface.hpp"
#include "util/text.hpp"

namespace sx {

namespace {

bool is_bar_line(std::string_view l) {
  return !l.empty() && l.front() == '|' && l.find('|', 1) != std::string_view::npos;
}

// A decimal number that fits 32 bits, with at most one leading "+".
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    // v is at most 0xFFFFFFFF here, so the 64-bit product cannot overflow before the check below.
    v = v * 10 + static_cast<unsigned>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::mutex g_current_mu;
std::shared_ptr<ImageLogRing> g_current;

}  // namespace

void push_image_log_line(ImageLogRing& ring, std::string line) {
  std::lock_guard lk(ring.mu);
  // Successive redraws of a bar collapse into one entry, so they don't push ordinary lines out of
  // the log.
  if (is_bar_line(line) && !ring.lines.empty() && is_bar_line(ring.lines.back())) ring.lines.pop_back();
  ring.lines.push_back(std::move(line));
  while (ring.lines.size() > ImageLogRing::kMaxLines) ring.lines.pop_front();
}

std::vector<std::string> image_log_tail(ImageLogRing& ring, std::size_t n) {
  std::lock_guard lk(ring.mu);
  // With 400 lines and n = 12 this starts at 388; the comparison keeps the unsigned subtraction
  // from wrapping.
  std::size_t from = ring.lines.size() > n ? ring.lines.size() - n : 0;
  return {ring.lines.begin() + static_cast<std::ptrdiff_t>(from), ring.lines.end()};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_step_progress(std::string_view line) {
  auto bar = line.rfind('|');
  if (bar == std::string_view::npos) return std::nullopt;
  // Bars without a rate are not sampling progress and stay in the log.
  if (line.find("it/s") == std::string_view::npos && line.find("s/it") == std::string_view::npos)
    return std::nullopt;
  const std::string rest = trim_ascii(line.substr(bar + 1));
  // For "|====| 7/20 - 1.52it/s" the token is "7/20", giving (7, 20). A zero total or a step above
  // the total passes unchanged.
  std::string_view token = std::string_view(rest).substr(0, rest.find_first_of(" \t\n\r\v\f"));
  if (token.empty()) return std::nullopt;
  auto slash = token.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto step = parse_u32(token.substr(0, slash));
  auto total = parse_u32(token.substr(slash + 1));
  if (!step || !total) return std::nullopt;
  return std::make_pair(*step, *total);
}

void emit_image_progress(EventSink* events, std::uint32_t step, std::uint32_t total) {
  if (events) events->emit("image-progress", nlohmann::ordered_json::array({step, total}));
}

Child::LineFn image_log_reader(std::shared_ptr<ImageLogRing> ring, EventSink* events) {
  // The callback shares ownership of the ring but holds a bare pointer to the event sink, which
  // must outlive the reader.
  return [ring = std::move(ring), events](const std::string& raw) {
    std::string line = trim_unicode(raw);
    if (line.empty()) return;
    if (auto p = parse_step_progress(line)) return emit_image_progress(events, p->first, p->second);
    push_image_log_line(*ring, std::move(line));
  };
}

void set_current_image_log(std::shared_ptr<ImageLogRing> ring) {
  std::lock_guard lk(g_current_mu);
  g_current = std::move(ring);
}

std::shared_ptr<ImageLogRing> current_image_log() {
  std::lock_guard lk(g_current_mu);
  return g_current;
}

std::vector<std::string> image_log_snapshot() {
  std::lock_guard lk(g_current_mu);
  if (!g_current) return {};
  std::lock_guard lk2(g_current->mu);
  return {g_current->lines.begin(), g_current->lines.end()};
}

}  // namespace sx
