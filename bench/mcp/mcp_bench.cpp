// Sequential tool calls to server-everything over stdio through the
// program's MCP client beside the same calls through the official
// TypeScript SDK client; also the time from start to a ready server. Then
// what a chatty server costs: the processor time the client spends reading
// a flood on a server's standard error or output (keeping the log's tail),
// beside `cat` draining the same bytes.
//   mcp_bench [calls=1000] [rounds=3] [flood MiB=200]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "mcp/call.hpp"
#include "mcp/registry.hpp"
#include "mcp/session.hpp"
#include "util/process.hpp"

// Runs two comparisons in turn. First, each round makes the same echo calls through ours() and
// then sdk(), and main keeps the better figures of each side. Then floods() has ours_on() and
// cat_on() drain the same generated bytes and compares processor time instead of call rate. The
// timings hold only if every step works, so a failed start, call or spawn ends the whole program
// rather than leaving a partial figure.
extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

namespace {

// Zero means not measured yet; main relies on this when it looks for the best round.
struct Figures {
  double ready_ms = 0, calls_per_s = 0;
};

// A set but empty SX_SOURCE_DIR counts as unset, and the path compiled in is used.
fs::path source_dir() {
  const char* s = std::getenv("SX_SOURCE_DIR");
  return s && *s ? fs::path(s) : fs::path(SX_SOURCE_DIR_DEFAULT);
}

// Starts the server through the registry under the name "ev", waits for it, then makes the calls
// one after another. The ready time starts before the configuration is applied, so it includes
// starting node; the polling sleep adds a fraction of a millisecond at most in the ordinary case.
Figures ours(const fs::path& peers, int calls) {
  // The two strings of "args" stay a JSON array: nlohmann turns a braced list into an object only
  // when each item is itself a pair starting with a string.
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
    // Each call has its own text, so an answer belonging to another call is noticed: call 7 sends
    // "m7" and must get back "Echo: m7".
    std::string m = "m" + std::to_string(i);
    auto r = sx::mcp_call("ev", "echo", {{"message", m}});
    if (!r || (*r)["text"] != "Echo: " + m) {
      std::fprintf(stderr, "call failed: %s\n", r ? (*r).dump().c_str() : r.error().c_str());
      std::exit(1);
    }
  }
  f.calls_per_s = calls / std::chrono::duration<double>(Clock::now() - t1).count();
  // Comes after the rate is taken, so closing costs the figures nothing; the next round applies
  // the configuration anew and times another start.
  sx::mcp_close_all();
  return f;
}

// Nothing is timed on this side: the script measures both figures itself and prints them as JSON.
// Its standard output must hold that one object alone, since Json::parse throws on anything else.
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

// User and system time together. With 1 s + 250,000 µs user and 0 s + 500,000 µs system this gives
// 1 + 0.75 = 1.75 s.
double cpu_seconds(const rusage& r) {
  return r.ru_utime.tv_sec + r.ru_stime.tv_sec + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// Covers all threads of this process, reader threads included, but not child processes, so node's
// work of producing the flood stays out. The value grows from program start; callers take the
// difference of two readings.
double self_cpu() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return cpu_seconds(r);
}

struct Cost {
  double cpu = 0, wall = 0;  // seconds
  // Average number of cores kept busy: 0.5 s of processor time in 2 s is 0.25. Above 1 is possible
  // when several threads work at once.
  double cores() const { return wall > 0 ? cpu / wall : 0; }
};

struct Flood {
  const char* what;
  const char* stream;  // "out" or "err"
  const char* line;    // null: one line without an end
};

fs::path scripted() { return source_dir() / "tests" / "mcp" / "scripted_server.mjs"; }

// The client reading a server that writes the flood and ends: from the start
// until the server is found gone, the program's own processor time.
Cost ours_on(const Flood& f, int mb) {
  sx::McpServerConfig c;
  c.name = "flood";
  c.command = "node";
  c.args = {scripted().string(), "gen", f.stream, std::to_string(mb)};
  // Without this argument the generator writes the flood as one line with no end.
  if (f.line) c.args.push_back(f.line);
  auto s = std::make_shared<sx::McpServer>(c);
  // The server runs on this thread without the registry, so mcp_run_server returning marks the end
  // of the flood.
  double cpu0 = self_cpu();
  auto t0 = Clock::now();
  sx::mcp_run_server(s);  // ends once the program has ended
  // The reader of the other stream may be a read behind.
  Cost k;
  k.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  k.cpu = self_cpu() - cpu0;
  s->drop_connection();
  return k;
}

// `cat` reading the same bytes (into /dev/null): its own processor time.
Cost cat_on(const Flood& f, int mb) {
  int p[2];
  if (pipe(p) != 0) std::exit(1);
  std::string mbs = std::to_string(mb), script = scripted().string();
  // Uses "out" whatever f.stream says, because cat reads the generator's standard output through
  // the pipe; the amount and the line are the same as for ours_on().
  std::vector<std::string> gen_args = {"node", script, "gen", "out", mbs};
  if (f.line) gen_args.push_back(f.line);
  std::vector<char*> gv;
  // These pointers look into gen_args, which must not change or go away before the spawn.
  for (auto& a : gen_args) gv.push_back(a.data());
  gv.push_back(nullptr);
  posix_spawn_file_actions_t gen_fa, cat_fa;
  posix_spawn_file_actions_init(&gen_fa);
  posix_spawn_file_actions_adddup2(&gen_fa, p[1], 1);
  posix_spawn_file_actions_addclose(&gen_fa, p[0]);
  posix_spawn_file_actions_addopen(&gen_fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_init(&cat_fa);
  posix_spawn_file_actions_adddup2(&cat_fa, p[0], 0);
  // cat must not keep a write end of its own pipe, or it would never see the end of the input.
  posix_spawn_file_actions_addclose(&cat_fa, p[1]);
  posix_spawn_file_actions_addopen(&cat_fa, 1, "/dev/null", O_WRONLY, 0);
  char cat_name[] = "cat";
  char* cv[] = {cat_name, nullptr};
  pid_t cat = 0, gen = 0;
  auto t0 = Clock::now();
  if (posix_spawnp(&cat, "cat", &cat_fa, nullptr, cv, environ) != 0 ||
      posix_spawnp(&gen, "node", &gen_fa, nullptr, gv.data(), environ) != 0) {
    std::fprintf(stderr, "could not start cat or node\n");
    std::exit(1);
  }
  // The parent's copies go before the wait for the same reason: an open write end here would keep
  // cat reading for ever.
  close(p[0]);
  close(p[1]);
  int st = 0;
  rusage r{};
  // wait4 rather than waitpid, as it returns the resource use of this one child; node's is not
  // mixed in.
  wait4(cat, &st, 0, &r);
  Cost k;
  k.wall = std::chrono::duration<double>(Clock::now() - t0).count();
  k.cpu = cpu_seconds(r);
  // Only collects the ended generator; both figures are already taken.
  waitpid(gen, &st, 0);
  posix_spawn_file_actions_destroy(&gen_fa);
  posix_spawn_file_actions_destroy(&cat_fa);
  return k;
}

void floods(int mb, int rounds) {
  const Flood cases[] = {
      {"standard error, lines of 40 bytes", "err", "a log line a server writes, number 12345"},
      {"standard error, one line without an end", "err", nullptr},
      {"standard output, lines that are not JSON", "out", "garbage: not a message, just noise 12345"},
  };
  std::printf("\n%d MiB flood from a server, processor time (best of %d)\n", mb, rounds);
  for (auto& f : cases) {
    // The huge starting value lets the first real run win. The best run is chosen by processor
    // time, and its wall time comes along from the same run.
    Cost best_ours{1e9, 0}, best_cat{1e9, 0};
    for (int i = 0; i < rounds; ++i) {
      auto a = ours_on(f, mb);
      auto b = cat_on(f, mb);
      if (a.cpu < best_ours.cpu) best_ours = a;
      if (b.cpu < best_cat.cpu) best_cat = b;
    }
    std::printf("%s:\n  Sarvenix %.3f s CPU in %.2f s (%.2f core); cat %.3f s CPU in %.2f s (%.2f core); ratio %.2fx\n",
                f.what, best_ours.cpu, best_ours.wall, best_ours.cores(), best_cat.cpu, best_cat.wall, best_cat.cores(),
                best_ours.cpu / std::max(best_cat.cpu, 1e-6));
  }
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  int flood_mb = argc > 3 ? std::atoi(argv[3]) : 200;
  // Both sides use this folder: ours() starts server-everything from it, and sdk() hands it to the
  // script.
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
    // Rate and ready time are kept separately, so the two best figures may come from different
    // rounds.
    if (a.calls_per_s > best_ours.calls_per_s) best_ours.calls_per_s = a.calls_per_s;
    if (b.calls_per_s > best_sdk.calls_per_s) best_sdk.calls_per_s = b.calls_per_s;
    // The first round is taken as it is, since no measured time would be below the initial 0.
    if (i == 0 || a.ready_ms < best_ours.ready_ms) best_ours.ready_ms = a.ready_ms;
    if (i == 0 || b.ready_ms < best_sdk.ready_ms) best_sdk.ready_ms = b.ready_ms;
  }
  std::printf("%d sequential echo calls over stdio (best of %d)\n", calls, rounds);
  std::printf("Sarvenix client: %.0f calls/s, connect to ready %.0f ms\n", best_ours.calls_per_s, best_ours.ready_ms);
  std::printf("SDK client:      %.0f calls/s, connect to ready %.0f ms\n", best_sdk.calls_per_s, best_sdk.ready_ms);
  std::printf("ratio (Sarvenix / SDK): %.2fx\n", best_ours.calls_per_s / best_sdk.calls_per_s);
  floods(flood_mb, rounds);
  return 0;
}
