// tool_web_fetch and tool_web_search: the web tools the chat and the Agent
// hand to a model. Their answers are plain text for the model; the page shows
// them only through its escaping renderer.
#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "tools/web_fetch.hpp"
#include "tools/web_search.hpp"

namespace sx {
namespace {

CmdResult as_result(std::expected<std::string, std::string> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return OJson(std::move(*r));
}

CmdResult web_fetch_cmd(CallContext& c, Args& a) {
  auto url = a.str("url");
  if (!a.ok()) return args_failed(a);
  return as_result(fetch_web_page(url, c.stop));
}

CmdResult web_search_cmd(CallContext& c, Args& a) {
  auto query = a.str("query");
  if (!a.ok()) return args_failed(a);
  return as_result(web_search_all(query, c.stop));
}

}  // namespace

void register_web_commands(CommandTable& t) {
  // The model's calls, waiting on remote hosts: tool work.
  t.add("tool_web_fetch", RunKind::Tool, web_fetch_cmd);
  t.add("tool_web_search", RunKind::Tool, web_search_cmd);
}

}  // namespace sx
