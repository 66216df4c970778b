#pragma once
// A data folder of its own, the provider commands, and a stand-in provider
// whose answers each test scripts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <future>
#include <optional>
#include <string>

#include "apis/apis.hpp"
#include "app/dispatcher.hpp"
#include "support/loopback_server.hpp"
#include "support/test_app.hpp"
#include "util/atomic_file.hpp"

namespace sx::test {

struct ApisEnv {
  TempDir tmp;
  ScopedEnv e_home{"HOME", (tmp / "home").string()};
  ScopedEnv e_xdg{"XDG_DATA_HOME", (tmp / "xdg").string()};
  std::filesystem::path data = tmp / "xdg" / "Sarvenix";
  std::filesystem::path file = data / "apis.json";
  ApiTimings saved = api_timings();
  TestApp ta;
  CommandTable table;

  ApisEnv() {
    std::filesystem::create_directories(data);
    register_apis_commands(table);
  }
  ~ApisEnv() { api_timings() = saved; }

  void write(const std::string& text) { ASSERT_TRUE(write_file_direct(file, text)); }
  std::string content() {
    auto t = read_file(file);
    return t ? *t : std::string("<missing>");
  }

  // Runs a command to its answer (tasks included), bounded.
  CmdResult call(const std::string& name, Json args = Json::object()) {
    auto p = std::make_shared<std::promise<CmdResult>>();
    auto f = p->get_future();
    bool found = command_dispatcher(ta.app, table, CommandCall{name, std::move(args), {}, [p](CmdResult r) {
                                      p->set_value(std::move(r));
                                    }});
    EXPECT_TRUE(found) << name;
    if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
      return std::unexpected(std::string("<no answer>"));
    return f.get();
  }

  // The "api-stream" events of one request.
  std::vector<nlohmann::json> stream_events(const std::string& id) {
    std::vector<nlohmann::json> out;
    for (auto& e : ta.events.named("api-stream"))
      if (e.payload["id"] == id) out.push_back(e.payload);
    return out;
  }
  // Waits for the "end" or "error" of a request; its events in order.
  std::vector<nlohmann::json> finish(const std::string& id, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    ta.events.wait_for(
        [&](const RecordedEvent& e) {
          return e.name == "api-stream" && e.payload["id"] == id && e.payload["kind"] != "data";
        },
        limit);
    return stream_events(id);
  }
};

// One provider record at the stand-in's address.
inline std::string provider_list(const std::string& base, const std::string& key = "sk-test-123456",
                                 const std::string& model = "m-default") {
  nlohmann::ordered_json p;
  p["id"] = "p1";
  p["name"] = "本地假服务";
  p["base_url"] = base;
  p["key"] = key;
  p["models"] = nlohmann::ordered_json::array();
  p["model"] = model;
  return nlohmann::ordered_json::array({p}).dump();
}

// An SSE answer sent as the given raw pieces (chunked, so each piece is its
// own write), with a pause between pieces.
inline void serve_pieces(LoopConn& c, const std::vector<std::string>& pieces,
                         std::chrono::milliseconds gap = std::chrono::milliseconds(30)) {
  c.close_after();
  if (!c.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
  char len[32];
  for (auto& p : pieces) {
    std::snprintf(len, sizeof len, "%zx\r\n", p.size());
    if (!c.send(std::string(len) + p + "\r\n")) return;
    c.pause(gap);
  }
  c.send("0\r\n\r\n");
}

inline std::string data_text(const std::vector<nlohmann::json>& evs) {
  std::string s;
  for (auto& e : evs)
    if (e["kind"] == "data") s += e["text"].get<std::string>();
  return s;
}

}  // namespace sx::test
