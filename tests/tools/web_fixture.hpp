#pragma once
// Loopback stand-ins for the web tools: the guard lets the tests reach
// 127.0.0.1 (and whatever else a test names) and the time limits shrink.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support/loopback_server.hpp"
#include "tools/web_client.hpp"

namespace sx::test {

class WebScope {
 public:
  explicit WebScope(std::vector<std::string> public_addresses = {"127.0.0.1"},
                    std::vector<std::pair<std::string, std::string>> pins = {})
      : saved_(web_timings()) {
    set_web_test_hooks({std::move(public_addresses), std::move(pins)});
    web_timings().connect = std::chrono::milliseconds(2000);
    web_timings().fetch_total = std::chrono::milliseconds(5000);
    web_timings().search_total = std::chrono::milliseconds(5000);
  }
  ~WebScope() {
    set_web_test_hooks({});
    web_timings() = saved_;
  }

 private:
  WebTimings saved_;
};

// An answer with a status, a content type and a body.
inline void answer(LoopConn& c, int status, const std::string& content_type, const std::string& body,
                   const std::string& extra = "") {
  std::string h = content_type.empty() ? "" : "Content-Type: " + content_type + "\r\n";
  serve_status(c, status, body, h + extra);
}

}  // namespace sx::test
