// The rules that keep a previewed page off this computer and the local
// network, read as WebKit reads them (each url-filter searched in the
// canonical address, case-insensitively, for loads of a preview document):
// every local form is refused, public addresses and our own page are not.
#include "shell/preview_rules.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

namespace {

const std::string kPrefix = "sarvenix://localhost/__preview/";

struct Rule {
  std::regex url, frame;
};

std::vector<Rule> rules() {
  std::vector<Rule> out;
  for (const auto& r : nlohmann::json::parse(sx::shell::preview_block_rules(kPrefix))) {
    EXPECT_EQ(r["action"]["type"], "block");
    const auto& t = r["trigger"];
    EXPECT_EQ(t["if-frame-url"].size(), 1u);
    out.push_back({std::regex(t["url-filter"].get<std::string>(), std::regex::ECMAScript | std::regex::icase),
                   std::regex(t["if-frame-url"][0].get<std::string>(), std::regex::ECMAScript | std::regex::icase)});
  }
  return out;
}

bool blocked(const std::vector<Rule>& rs, const std::string& url, const std::string& frame) {
  for (const auto& r : rs)
    if (std::regex_search(url, r.url) && std::regex_search(frame, r.frame)) return true;
  return false;
}

TEST(PreviewRules, RefuseLoopbackPrivateAndLinkLocalAddresses) {
  const auto rs = rules();
  ASSERT_FALSE(rs.empty());
  const std::string frame = kPrefix + "7";
  // Addresses as the URL parser writes them.
  const char* refused[] = {
      // this computer
      "http://127.0.0.1:8080/", "https://127.255.255.254/a", "http://localhost:11434/v1", "https://localhost./",
      "http://a.b.localhost:3000/", "http://0.0.0.0:80/", "http://[::1]:8080/", "http://[::]/",
      "http://[::ffff:7f00:1]/", "ws://127.0.0.1:9/", "wss://localhost/", "http://user:pw@127.0.0.1/",
      // private networks
      "http://10.0.0.1/", "https://10.255.255.255:8443/", "http://172.16.0.1/", "http://172.20.1.1/",
      "http://172.31.255.255/", "http://192.168.0.1/", "http://192.168.1.1:8080/x", "https://192.168.255.255/",
      "ws://192.168.3.4:81/", "http://[fc00::1]/", "http://[fd12:3456::1]:80/",
      // shared address space and link-local
      "http://100.64.0.1/", "http://100.100.100.100/", "http://100.127.255.255/", "http://169.254.169.254/latest",
      "http://[fe80::1]/", "http://[febf::1]/",
  };
  for (const char* u : refused) EXPECT_TRUE(blocked(rs, u, frame)) << u;
  const char* allowed[] = {
      "https://example.com/", "http://8.8.8.8/", "http://11.0.0.1/", "http://172.15.0.1/", "http://172.32.0.1/",
      "http://192.169.0.1/", "http://193.168.0.1/", "http://100.63.255.255/", "http://100.128.0.1/",
      "http://169.253.0.1/", "https://[2001:db8::1]/", "https://127.example.com/", "https://localhost.example.com/",
      "https://example.com/?next=http://127.0.0.1/", "https://cdn.example.com/192.168.0.1/a.js",
  };
  for (const char* u : allowed) EXPECT_FALSE(blocked(rs, u, frame)) << u;
}

TEST(PreviewRules, HoldOnlyForPreviewDocuments) {
  const auto rs = rules();
  // Our own page talks to the local engines.
  EXPECT_FALSE(blocked(rs, "http://127.0.0.1:8080/v1/models", "sarvenix://localhost/index.html"));
  EXPECT_FALSE(blocked(rs, "http://192.168.1.5:8080/v1/models", "sarvenix://localhost/index.html"));
  EXPECT_TRUE(blocked(rs, "http://192.168.1.5:8080/", kPrefix + "12"));
}

}  // namespace
