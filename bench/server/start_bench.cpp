// Starting a model through the program's start command (start_model, from the
// call to its answer "ready") beside the same engine started bare (from its
// exec to its first /health 200), with the stand-in engine set to a fixed
// load time. Runs alternate, the program's first start included; medians.
// Also shows when the engine itself said it listens (its own clock, from its
// start), under the program and bare, to tell a slower engine from a slower
// wait.
//
//   start_bench [rounds=7] [load_ms=800]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "app/startup.hpp"
#include "catalog/model_files.hpp"
#include "engine/engine_info.hpp"
#include "hardware/hardware.hpp"
#include "support/ports.hpp"
#include "support/test_app.hpp"
#include "util/atomic_file.hpp"
#include "util/http.hpp"
#include "util/process.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? -1 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string list(const std::vector<double>& v) {
  std::string s;
  for (double x : v) s += (s.empty() ? "" : " ") + std::to_string(static_cast<long>(x + 0.5));
  return s;
}

// The engine's own time of its line that says it serves ("m.ss.mmm.uuu"
// since it started), in ms.
std::optional<double> listening_at(const std::vector<std::string>& lines) {
  for (auto& l : lines) {
    if (l.find("listening on") == std::string::npos) continue;
    long m = 0, s = 0, ms = 0, us = 0;
    if (std::sscanf(l.c_str(), "%ld.%ld.%ld.%ld", &m, &s, &ms, &us) == 4)
      return m * 60000.0 + s * 1000.0 + ms + us / 1000.0;
  }
  return std::nullopt;
}

std::vector<std::string> cmdline(pid_t pid) {
  auto t = sx::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> out;
  if (!t) return out;
  std::string cur;
  for (char c : *t) {
    if (c) cur += c;
    else {
      out.push_back(cur);
      cur.clear();
    }
  }
  return out;
}

sx::Hardware cpu_machine() {
  sx::Hardware hw;
  hw.cpu.name = "Bench CPU";
  hw.cpu.physical_cores = 8;
  hw.cpu.logical_cores = 16;
  hw.memory.total_bytes = 64ull << 30;
  hw.memory.available_bytes = 48ull << 30;
  hw.disks.push_back(sx::DiskInfo{"/", 1ull << 40, 1ull << 39, true});
  return hw;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const int load_ms = argc > 2 ? std::max(0, std::atoi(argv[2])) : 800;

  sx::test::TempDir tmp;
  ::setenv("XDG_DATA_HOME", (tmp / "xdg").c_str(), 1);
  // Both engines get these through the environment they inherit: a fixed
  // load, and the early "HTTP server is listening" line the engine prints
  // before it loads.
  ::setenv("FAKE_LLAMA_LOAD_MS", std::to_string(load_ms).c_str(), 1);
  ::setenv("FAKE_LLAMA_EARLY_LISTEN", "1", 1);

  const fs::path engine_dir = tmp / "xdg" / "Sarvenix" / "engines" / "llama-b10470-bin";
  fs::create_directories(engine_dir);
  const fs::path engine = engine_dir / "llama-server";
  fs::create_symlink(SX_STANDIN_ENGINE, engine);
  const fs::path model = tmp / "models" / "org__Model-GGUF" / "Model-Q4_K_M.gguf";
  sx::test::write_model(model);
  if (!sx::write_engine_info({"b10470", "cpu", engine.string()})) {
    std::fprintf(stderr, "cannot write engine.json\n");
    return 1;
  }

  sx::test::TestApp ta;
  sx::seed_process_values(ta.state.settings);  // as the program does at start-up
  ta.state.hardware_cache = cpu_machine();
  ta.state.settings.port = sx::test::free_port_run(8);
  sx::CommandTable table;
  sx::register_run_commands(table);
  auto call = [&](const std::string& name, const sx::Json& args) {
    sx::CallContext c{ta.app, sx::WindowRef{}, {}};
    sx::Args a(name, args);
    return table.find(name)->fn(c, a);
  };

  sx::HttpClientOptions co;
  co.connect_timeout = std::chrono::milliseconds(200);
  co.total_timeout = std::chrono::milliseconds(500);
  co.no_proxy = true;
  auto client = sx::HttpClient::create(co);
  if (!client) {
    std::fprintf(stderr, "http client: %s\n", client.error().c_str());
    return 1;
  }

  std::vector<double> program, bare, said_program, said_bare;
  std::vector<std::string> args;  // the engine's arguments as the program gave them
  for (int i = 0; i < rounds; ++i) {
    // Through the program.
    auto t0 = Clock::now();
    auto r = call("start_model", {{"path", model.string()}, {"ctx", nullptr}, {"safe", nullptr}});
    double took = ms_since(t0);
    if (!r) {
      std::fprintf(stderr, "start failed: %s\n", r.error().c_str());
      return 1;
    }
    program.push_back(took);
    if (auto at = listening_at(ta.state.server_log->copy())) said_program.push_back(*at);
    {
      std::lock_guard lk(ta.state.server_slot->mu);
      if (args.empty() && ta.state.server_slot->proc) {
        auto all = cmdline(ta.state.server_slot->proc->child->pid());
        args.assign(all.begin() + (all.empty() ? 0 : 1), all.end());
      }
    }
    (void)call("stop_model", sx::Json::object());

    // The same engine, bare, on a port of its own.
    std::vector<std::string> a = args;
    const std::uint16_t port = sx::test::free_port();
    for (size_t k = 0; k + 1 < a.size(); ++k)
      if (a[k] == "--port") a[k + 1] = std::to_string(port);
    sx::ProcessSpec how;
    how.program = engine.string();
    how.args = a;
    how.cwd = engine_dir.string();
    std::mutex mu;
    std::vector<std::string> lines;
    auto keep = [&](const std::string& l) {
      std::lock_guard lk(mu);
      lines.push_back(l);
    };
    sx::HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
    t0 = Clock::now();
    auto child = sx::Child::spawn(how, keep, keep);
    if (!child) {
      std::fprintf(stderr, "bare start failed: %s\n", child.error().c_str());
      return 1;
    }
    (*child)->close_stdin();
    for (;;) {
      long status = 0;
      sx::HttpHandlers h;
      h.on_head = [&](const sx::HttpResponseHead& head) {
        status = head.status;
        return false;
      };
      (void)client->stream(req, h);
      if (status == 200) break;
      if (ms_since(t0) > 60000 || (*child)->try_wait()) {
        std::fprintf(stderr, "the bare engine never answered\n");
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    bare.push_back(ms_since(t0));
    (*child)->kill_and_wait();
    {
      std::lock_guard lk(mu);
      if (auto at = listening_at(lines)) said_bare.push_back(*at);
    }
  }

  std::printf("model start against the stand-in engine (load %d ms), %d alternating runs each\n", load_ms, rounds);
  std::printf("  program, start_model call -> answer ready:   median %6.0f ms  (first %.0f; %s)\n", median(program),
              program.front(), list(program).c_str());
  std::printf("  engine bare, exec -> first /health 200:      median %6.0f ms  (%s)\n", median(bare),
              list(bare).c_str());
  std::printf("  program over bare engine:                    %+6.0f ms  (target at most +100 ms)\n",
              median(program) - median(bare));
  std::printf("  engine's own clock at its 'listening on' line: under the program median %.0f ms, bare %.0f ms\n",
              median(said_program), median(said_bare));
  return 0;
}
