#pragma once
// What a previewed page may not load: addresses on this computer and on its
// local network. The page is the model's own markup and script; its policy
// lets it use the web, and a policy cannot tell a public address from a
// private one.
#include <string>

namespace sx::shell {

// The blocking rules, in WebKit's content-blocker JSON, for loads made by a
// document served under `preview_prefix` (our scheme's preview path).
std::string preview_block_rules(const std::string& preview_prefix);

}  // namespace sx::shell
