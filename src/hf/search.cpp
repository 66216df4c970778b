// Searching HuggingFace for GGUF repositories.
#include "hf/search.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "download/lines.hpp"
#include "hf/hf_api.hpp"
#include "hf/repo_files.hpp"
#include "util/json_strict.hpp"
#include "util/text.hpp"

namespace sx {

namespace {

jstrict::Read<std::uint64_t> read_count(const jstrict::Value& v) {
  // A null count reads as 0, so one missing number does not make the hit fail.
  if (v.is_null()) return std::uint64_t{0};
  return jstrict::read_int<std::uint64_t>(v);
}

jstrict::Read<std::string> read_text_or_empty(const jstrict::Value& v) {
  if (v.is_null()) return std::string();
  return jstrict::read_string(v);
}

jstrict::Read<SearchHit> read_hit(const jstrict::Value& v) {
  jstrict::Fields f(v, "struct SearchHit");
  SearchHit h;
  f.required("id", h.id, jstrict::read_string);
  f.optional("downloads", h.downloads, read_count);
  f.optional("likes", h.likes, read_count);
  f.optional("lastModified", h.lastModified, read_text_or_empty);
  // The field calls above return nothing that is checked, so this single test must come before h
  // is handed out.
  if (!f.ok()) return std::unexpected(f.error());
  return h;
}

// Ids are compared without regard to ASCII case, since a user may type one differently from the
// way it is listed.
bool same_id(std::string_view a, std::string_view b) { return to_lower_ascii(a) == to_lower_ascii(b); }

std::string no_gguf_text(const std::string& repo, const std::string& term) {
  return "NO_GGUF|" + repo + " 还没有 GGUF 版本。Sarvenix 只能运行 GGUF 格式的模型，新模型发布后通常几天内会有人（如 unsloth、" + std::string(kSecondGgufUploader) + "）转换好，到时再搜「" + term + "」就能找到";
}

}  // namespace

nlohmann::ordered_json search_hits_json(const std::vector<SearchHit>& hits) {
  auto arr = nlohmann::ordered_json::array();
  for (auto& h : hits) {
    nlohmann::ordered_json j;
    j["id"] = h.id;
    j["downloads"] = h.downloads;
    j["likes"] = h.likes;
    j["lastModified"] = h.lastModified;
    arr.push_back(std::move(j));
  }
  return arr;
}

std::expected<std::vector<SearchHit>, std::string> hf_search_request(const Settings& s,
                                                                     const NetStatus& net,
                                                                     std::string_view term) {
  // Trimming comes before encoding, as surrounding blanks would otherwise be encoded into the
  // search term.
  std::string q = encode_path_segment(trim_unicode(term));
  auto r = hf_api_get(s, net,
                      "models?search=" + q + "&filter=gguf&sort=downloads&direction=-1&limit=40");
  if (!r) return std::unexpected(r.error());
  long status = r->head.status;
  if (status < 200 || status > 299) return std::unexpected("搜索失败：HTTP " + std::to_string(status));
  auto hits = jstrict::read_text(r->body, [](const jstrict::Value& v) {
    return jstrict::read_array(v, read_hit);
  });
  if (!hits) return std::unexpected("解析搜索结果失败：" + hits.error());
  return std::move(*hits);
}

// Plain words give a single search. A repository id or page address gives a search for its name,
// after which the named repository is put first if it can be found.
std::expected<std::vector<SearchHit>, std::string> search_hf(App& app, const std::string& query) {
  Settings s = settings_snapshot(app.state);
  NetStatus net = pick_hf_endpoint(app.state);
  auto rq = repo_query(query);
  if (!rq) return hf_search_request(s, net, query);
  std::string repo = rq->id();
  // For "owner/Model-GGUF" the search term is "Model", so conversions of the same model by other
  // uploaders turn up as well.
  std::string term = search_term_for(rq->name);
  auto hits = hf_search_request(s, net, term);
  if (!hits) return std::unexpected(hits.error());
  auto it = std::find_if(hits->begin(), hits->end(), [&](auto& h) { return same_id(h.id, repo); });
  if (it != hits->end()) {
    // The rotation moves the match to the front and keeps the order of the rest: with c as the
    // match, a, b, c becomes c, a, b.
    std::rotate(hits->begin(), it, it + 1);
    return hits;
  }
  // The search returns at most 40 hits, so the named repository may exist without being among
  // them. Its own listing settles that. A failed listing is not reported, and the counts are 0
  // because the listing does not supply them.
  if (auto files = list_repo_files(s, net, repo); files && !files->empty())
    hits->insert(hits->begin(), SearchHit{repo, 0, 0, ""});
  // The explanation is given only when nothing at all was found. Other hits for the name are
  // returned even if the named repository is not among them.
  if (hits->empty()) return std::unexpected(no_gguf_text(repo, term));
  return hits;
}

}  // namespace sx
