#pragma once
// An installed image engine whose sd-server is a script starting the stand-in
// (tests/server/sd_server_standin.cpp) with the behaviour the test chose,
// model files of the built-in table under a models folder, and an app to
// start it from, as start_image does for the user. The data folder (where the
// engine record lives) is whatever the caller's environment names.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "app/app_state.hpp"
#include "imagegen/engine_slot.hpp"
#include "imagegen/model_files.hpp"
#include "imagegen/model_table.hpp"
#include "imagegen/sd_engine_record.hpp"
#include "imagegen/sd_runtime.hpp"
#include "support/ports.hpp"
#include "support/test_app.hpp"
#include "util/atomic_file.hpp"
#include "util/paths.hpp"

namespace sx::test {

// A sparse file that passes the content check: GGUF magic or a safetensors
// header, then holes up to `size`.
inline void sparse_engine_file(const std::filesystem::path& p, std::uint64_t size) {
  std::filesystem::create_directories(p.parent_path());
  std::string head = p.extension() == ".gguf" ? std::string("GGUF\x03\0\0\0", 8)
                                              : std::string("\x02\0\0\0\0\0\0\0{}", 10);
  ASSERT_TRUE(write_file_direct(p, head));
  std::filesystem::resize_file(p, size);
}

class SdRig {
 public:
  static constexpr std::uint64_t kGiB = 1ull << 30;

  explicit SdRig(const std::filesystem::path& root)
      : models(root / "models"), record(root / "argv.bin"), pids(root / "pids.txt"),
        request_log(root / "requests.jsonl") {
    Settings s;
    s.models_dir = models.string();
    app = std::make_unique<TestApp>(s);
    Hardware hw;
    hw.gpus.push_back(GpuInfo{});
    hw.gpus[0].vendor = "nvidia";
    hw.gpus[0].vram_bytes = 24 * kGiB;
    hw.primary_gpu = 0;
    hw.backend = "vulkan";
    app->state.hardware_cache = hw;
    server = image_engine_dir() / "master-1-vulkan" / "bin" / "sd-server";
    std::filesystem::create_directories(server.parent_path());
    env["FAKE_SD_RECORD_FILE"] = record.string();
    env["FAKE_SD_REQUEST_LOG"] = request_log.string();
    write();
    EXPECT_TRUE(write_image_engine({"master-1", "vulkan", server.string()}));
    opt.pause = std::chrono::milliseconds(20);
    opt.first_port = free_port();
    opt.port_count = 1;
  }
  ~SdRig() { stop_image_engine(); }

  // The main file of one quantisation and the model's parts (the high-noise
  // expert aside), sparse.
  void install(const std::string& id, const std::string& quant) {
    const ImageModelSpec* m = find_image_model(id);
    ASSERT_NE(m, nullptr) << id;
    for (auto& q : m->quants)
      if (q.label == quant) sparse_engine_file(models / "image" / id / base_name(q.file), 2 * kGiB);
    for (auto& p : m->parts) sparse_engine_file(models / "image" / "common" / base_name(p.file), kGiB / 2);
  }
  // Behaviour for the next start (written before it, never while it runs).
  void set(const std::string& k, const std::string& v) {
    env[k] = v;
    write();
  }
  // Shell lines the script runs before it starts the stand-in.
  void set_prelude(const std::string& lines) {
    prelude = lines;
    write();
  }
  void unset(const std::string& k) {
    env.erase(k);
    write();
  }
  void write() {
    std::string s = "#!/bin/sh\n[ \"$1\" = --help ] || echo $$ >> '" + pids.string() + "'\n";
    for (auto& [k, v] : env) s += "export " + k + "='" + v + "'\n";
    s += prelude;
    s += "exec '" + (test_bin_dir() / "server" / "sd-server").string() + "' \"$@\"\n";
    WriteOptions wo;
    wo.mode = 0755;
    EXPECT_TRUE(write_file_atomic(server, s, wo));
  }
  // The arguments of the last start.
  std::vector<std::string> argv() const {
    auto t = read_file(record);
    std::vector<std::string> out;
    std::string cur;
    for (char c : t ? *t : std::string()) {
      if (c == '\n') break;
      if (c == '\0') {
        out.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    if (!out.empty()) out.erase(out.begin());
    return out;
  }
  std::string img(const std::string& rel) const { return (models / "image" / rel).string(); }
  std::expected<ImageStatus, std::string> start(const std::string& id, const std::string& q) {
    return start_image(app->app, id, q, {}, opt);
  }
  // A fresh engine with the behaviour set now (a start of the running model
  // would only answer its status).
  std::expected<ImageStatus, std::string> restart(const std::string& id, const std::string& q) {
    stop_image_engine();
    return start(id, q);
  }

  struct Request {
    std::string method, path;
    nlohmann::json body;
  };
  // The HTTP requests the engines of this rig received, oldest first; only
  // those to `path` when one is given.
  std::vector<Request> requests(const std::string& path = "") const {
    std::vector<Request> out;
    auto t = read_file(request_log);
    std::istringstream in(t ? *t : std::string());
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_object()) continue;  // a line still being written
      if (!path.empty() && j["path"] != path) continue;
      out.push_back({j["method"], j["path"], j["body"]});
    }
    return out;
  }

  std::filesystem::path models, record, pids, request_log, server;
  std::map<std::string, std::string> env;
  std::string prelude;
  std::unique_ptr<TestApp> app;
  ImageLaunchOptions opt;
};

}  // namespace sx::test
