#pragma once
// A loopback stand-in for the HuggingFace API and its file server, and an
// application whose settings point at it.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "app/settings.hpp"
#include "download/lines.hpp"
#include "support/gguf_writer.hpp"
#include "support/loopback_server.hpp"
#include "support/test_app.hpp"

namespace sx::test {

// A file that passes the model-file content check: a GGUF head, then bytes
// that differ by seed, `size` bytes in all.
inline std::string model_bytes(std::size_t size, unsigned seed) {
  std::string head = GgufWriter().str("general.architecture", "llama").bytes();
  std::string out = head;
  std::uint32_t x = seed * 2654435761u + 1u;
  while (out.size() < size) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out.push_back(static_cast<char>(x >> 24));
  }
  return out;
}

// Download-line timing for loopback tests: one pass, no pauses, short stalls.
inline LineDriverTiming quick_line_timing() {
  using namespace std::chrono_literals;
  LineDriverTiming t;
  t.passes = 1;
  t.pause_steps = 0;
  t.download.stall_limit = 2s;
  t.download.head_timeout_floor = 1500ms;
  t.download.connect_timeout = 2s;
  return t;
}

class FakeHf {
 public:
  struct File {
    std::string data;
    bool lfs = true;
    std::string sha256 = "x";  // what the listing says of the content
  };
  // Answers of the API by path and query (after "/api/"): status and body.
  void api(const std::string& target, int status, std::string body) {
    std::lock_guard lk(mu_);
    api_[target] = {status, std::move(body)};
  }
  // A repository listing made of these files (the model-info answer).
  void repo(const std::string& id, const std::map<std::string, File>& files,
            const std::vector<std::string>& order = {}) {
    nlohmann::json sib = nlohmann::json::array();
    std::vector<std::string> names = order;
    if (names.empty())
      for (auto& [n, f] : files) names.push_back(n);
    for (auto& n : names) {
      auto& f = files.at(n);
      nlohmann::json s{{"rfilename", n}};
      if (f.lfs) s["lfs"] = {{"size", f.data.size()}, {"sha256", f.sha256}};
      else s["size"] = f.data.size();
      sib.push_back(s);
      std::lock_guard lk(mu_);
      files_["/" + id + "/resolve/main/" + n] = f.data;
    }
    sib.push_back({{"rfilename", "README.md"}, {"size", 10}});
    api("models/" + id + "?blobs=true", 200, nlohmann::json{{"id", id}, {"siblings", sib}}.dump());
  }
  // Body pacing of file answers (bytes per second, 0 = full speed).
  std::atomic<std::uint64_t> rate{0};

  LoopbackServer srv{[this](const LoopRequest& req, LoopConn& c) { handle(req, c); }};
  std::string base() const { return "http://127.0.0.1:" + std::to_string(srv.port()); }
  std::vector<LoopRequest> requests_for(const std::string& prefix) {
    std::vector<LoopRequest> out;
    for (auto& r : srv.requests())
      if (r.target.rfind(prefix, 0) == 0) out.push_back(r);
    return out;
  }

 private:
  void handle(const LoopRequest& req, LoopConn& c) {
    std::unique_lock lk(mu_);
    if (req.target.rfind("/api/", 0) == 0) {
      auto it = api_.find(req.target.substr(5));
      if (it == api_.end()) {
        lk.unlock();
        serve_status(c, 404, "{\"error\":\"Repository not found\"}");
        return;
      }
      auto [status, body] = it->second;
      lk.unlock();
      serve_status(c, status, body, "Content-Type: application/json\r\n");
      return;
    }
    auto it = files_.find(req.target);
    if (it == files_.end()) {
      lk.unlock();
      serve_status(c, 404, "not found");
      return;
    }
    std::string data = it->second;
    lk.unlock();
    BlobAnswer a;
    a.rate = rate;
    a.piece = 32 << 10;
    serve_blob(req, c, data, a);
  }

  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> api_;
  std::map<std::string, std::string> files_;
};

// An application whose HuggingFace endpoint is the stand-in, with the
// network status probed and HuggingFace reachable (official line first).
struct HfApp {
  FakeHf hf;
  TempDir dir;
  TestApp t{[this] {
    Settings s = settings_default();
    s.models_dir = (dir / "models").string();
    s.custom_mirror = hf.base();
    return s;
  }()};
  HfApp() { t.state.net_status = NetStatus{true, true, true, true}; }
  std::filesystem::path repo_dir(const std::string& folder) { return dir / "models" / folder; }
};

}  // namespace sx::test
