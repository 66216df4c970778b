#include "shell/preview_rules.hpp"

#include <nlohmann/json.hpp>

namespace sx::shell {

namespace {

// Hosts as the URL parser writes them: any other spelling of an IPv4
// address (2130706433, 0x7f.1, 127.1) has become dotted decimal by then, and
// IPv6 is lower case in brackets. Content-blocker patterns know no "|" and
// no counted repeats, hence one pattern per range.
const char* const kLocalHosts[] = {
    // this computer
    R"(([^/:@]*\.)?localhost\.?[:/])",
    R"(127\.[0-9]+\.[0-9]+\.[0-9]+[:/])",
    R"(0\.[0-9]+\.[0-9]+\.[0-9]+[:/])",
    R"(\[::1?\])",
    R"(\[::ffff:)",
    // private networks (10/8, 172.16/12, 192.168/16), shared address space
    // (100.64/10) and link-local addresses
    R"(10\.[0-9]+\.[0-9]+\.[0-9]+[:/])",
    R"(172\.1[6-9]\.[0-9]+\.[0-9]+[:/])",
    R"(172\.2[0-9]\.[0-9]+\.[0-9]+[:/])",
    R"(172\.3[01]\.[0-9]+\.[0-9]+[:/])",
    R"(192\.168\.[0-9]+\.[0-9]+[:/])",
    R"(100\.6[4-9]\.[0-9]+\.[0-9]+[:/])",
    R"(100\.[7-9][0-9]\.[0-9]+\.[0-9]+[:/])",
    R"(100\.1[01][0-9]\.[0-9]+\.[0-9]+[:/])",
    R"(100\.12[0-7]\.[0-9]+\.[0-9]+[:/])",
    R"(169\.254\.[0-9]+\.[0-9]+[:/])",
    R"(\[f[cd][0-9a-f]*:)",
    R"(\[fe[89ab][0-9a-f]*:)",
};

std::string escape_pattern(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (std::string_view(".?*+()[]^$\\").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string preview_block_rules(const std::string& preview_prefix) {
  const std::string frame = "^" + escape_pattern(preview_prefix);
  nlohmann::json rules = nlohmann::json::array();
  for (const char* scheme : {"https?", "wss?"}) {
    for (const char* host : kLocalHosts) {
      rules.push_back({{"trigger",
                        {{"url-filter", std::string("^") + scheme + "://([^/]*@)?" + host},
                         {"if-frame-url", {frame}}}},
                       {"action", {{"type", "block"}}}});
    }
  }
  return rules.dump();
}

}  // namespace sx::shell
