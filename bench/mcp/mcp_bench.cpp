// Sequential tool calls to server-everything over stdio through the
// program's MCP client beside the same calls through the official
// TypeScript SDK client; also the time from start to a ready server.
//   mcp_bench [calls=1000] [rounds=3]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "mcp/call.hpp"
#include "mcp/registry.hpp"
#include "util/process.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

namespace {

struct Figures {
  double ready_ms = 0, calls_per_s = 0;
};

fs::path source_dir() {
  const char* s = std::getenv("SX_SOURCE_DIR");
  return s && *s ? fs::path(s) : fs::path(SX_SOURCE_DIR_DEFAULT);
}

Figures ours(const fs::path& peers, int calls) {
  Json cfg = {{"mcpServers",
               {{"ev", {{"command", "node"},
                        {"args", {(peers / "server-everything" / "dist" / "index.js").string(), "stdio"}}}}}}};
  auto t0 = Clock::now();
  if (auto r = sx::mcp_apply_config(cfg.dump()); !r) {
    std::fprintf(stderr, "config: %s\n", r.error().c_str());
    std::exit(1);
  }
  auto s = sx::mcp_find_server("ev");
  while (s->state() == "starting") std::this_thread::sleep_for(std::chrono::microseconds(200));
  Figures f;
  f.ready_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  if (s->state() != "ready") {
    std::fprintf(stderr, "not ready: %s\n", s->status.error.c_str());
    std::exit(1);
  }
  auto t1 = Clock::now();
  for (int i = 0; i < calls; ++i) {
    std::string m = "m" + std::to_string(i);
    auto r = sx::mcp_call("ev", "echo", {{"message", m}});
    if (!r || (*r)["text"] != "Echo: " + m) {
      std::fprintf(stderr, "call failed: %s\n", r ? (*r).dump().c_str() : r.error().c_str());
      std::exit(1);
    }
  }
  f.calls_per_s = calls / std::chrono::duration<double>(Clock::now() - t1).count();
  sx::mcp_close_all();
  return f;
}

Figures sdk(const fs::path& peers, int calls) {
  sx::ProcessSpec how;
  how.program = "node";
  how.args = {(source_dir() / "bench" / "mcp" / "sdk_client.mjs").string(), peers.string(), std::to_string(calls)};
  sx::RunOptions opt;
  opt.timeout = std::chrono::minutes(5);
  auto r = sx::run_process(how, opt);
  if (!r.ok()) {
    std::fprintf(stderr, "SDK client failed: %s%s\n", r.start_error.c_str(), r.err.c_str());
    std::exit(1);
  }
  auto j = Json::parse(r.out);
  return {j["ready_ms"].get<double>(), j["calls_per_s"].get<double>()};
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  fs::path peers = source_dir() / "tests" / "mcp" / "peers" / "node_modules" / "@modelcontextprotocol";
  if (!fs::exists(peers / "sdk")) {
    std::fprintf(stderr, "install tests/mcp/peers first (scripts/deps)\n");
    return 1;
  }
  Figures best_ours, best_sdk;
  for (int i = 0; i < rounds; ++i) {
    auto a = ours(peers, calls);
    auto b = sdk(peers, calls);
    std::printf("round %d: Sarvenix %.0f calls/s, ready %.0f ms; SDK %.0f calls/s, ready %.0f ms\n", i + 1,
                a.calls_per_s, a.ready_ms, b.calls_per_s, b.ready_ms);
    if (a.calls_per_s > best_ours.calls_per_s) best_ours.calls_per_s = a.calls_per_s;
    if (b.calls_per_s > best_sdk.calls_per_s) best_sdk.calls_per_s = b.calls_per_s;
    if (i == 0 || a.ready_ms < best_ours.ready_ms) best_ours.ready_ms = a.ready_ms;
    if (i == 0 || b.ready_ms < best_sdk.ready_ms) best_sdk.ready_ms = b.ready_ms;
  }
  std::printf("%d sequential echo calls over stdio (best of %d)\n", calls, rounds);
  std::printf("Sarvenix client: %.0f calls/s, connect to ready %.0f ms\n", best_ours.calls_per_s, best_ours.ready_ms);
  std::printf("SDK client:      %.0f calls/s, connect to ready %.0f ms\n", best_sdk.calls_per_s, best_sdk.ready_ms);
  std::printf("ratio (Sarvenix / SDK): %.2fx\n", best_ours.calls_per_s / best_sdk.calls_per_s);
  return 0;
}
