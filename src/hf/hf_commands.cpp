// The HuggingFace commands of the Models page's search tab.
#include "app/app.hpp"
#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "hf/download_job.hpp"
#include "hf/repo_quants.hpp"
#include "hf/search.hpp"

namespace sx {

namespace {

// Stays in the call until download_job returns, so the answer is the main file's path. A paused
// download comes back as an error, like a failed one.
CmdResult download_model_cmd(CallContext& c, Args& a) {
  auto repo = a.str("repo");
  auto quant = a.str("quant");
  bool vision = a.boolean("vision");
  // Checked once after the reads, before download_job can claim the id or touch the models folder.
  if (!a.ok()) return args_failed(a);
  auto r = download_job(c.app, repo, quant, vision);
  if (!r) return std::unexpected(r.error());
  return *r;
}

CmdResult repo_quants_cmd(CallContext& c, Args& a) {
  auto repo = a.str("repo");
  if (!a.ok()) return args_failed(a);
  // The result is passed through unchanged, without the unwrapping done in the other two handlers.
  return repo_quants(c.app, repo);
}

CmdResult search_hf_cmd(CallContext& c, Args& a) {
  auto query = a.str("query");
  if (!a.ok()) return args_failed(a);
  auto r = search_hf(c.app, query);
  if (!r) return std::unexpected(r.error());
  return search_hits_json(*r);
}

}  // namespace

void register_hf_commands(CommandTable& t) {
  t.add("download_model", RunKind::Task, download_model_cmd);
  t.add("repo_quants", RunKind::Task, repo_quants_cmd);
  t.add("search_hf", RunKind::Task, search_hf_cmd);
}

}  // namespace sx
