/*
 * Turns a query into a numbered result list by asking several engines in one batch and keeping the
 * first, in the order of search_engines, whose page yields results. web_search_all builds the
 * addresses, fetch_search_pages returns one outcome per address in the same order, and the
 * engine's kind selects the RSS or the HTML parser. When no engine yields a result, the reasons
 * collected on the way become the error text. HTML is searched in a lower-cased copy whose offsets
 * are reused on the original, so both must have the same byte length.
 */
#include "tools/web_search.hpp"

#include <algorithm>

#include "attach/text_decode.hpp"
#include "tools/web_client.hpp"
#include "tools/web_text.hpp"
#include "util/hosts.hpp"
#include "util/text.hpp"

namespace sx {
namespace {

constexpr size_t kMaxHtmlResults = 10;
constexpr size_t kShownResults = 8;
constexpr size_t kSnippetRegion = 3000;
constexpr size_t kSnippetChars = 200;

// Works byte by byte, so a character of three UTF-8 bytes outside ASCII becomes three %XX groups.
std::string encode_query(std::string_view q) {
  std::string out;
  for (char c : q) out += percent_encode(static_cast<unsigned char>(c));
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The target address inside a redirect link's "uddg=" parameter.
std::string uddg_target(const std::string& link, size_t at) {
  size_t from = at + 5;
  size_t end = link.find('&', from);
  std::string_view v = std::string_view(link).substr(from, end == std::string::npos ? std::string::npos : end - from);
  std::string bytes;
  for (size_t i = 0; i < v.size(); ++i) {
    // A "%" without two hex digits behind it is kept as it stands. For "uddg=a%2Fb+c&x=1" the
    // value ends at the "&" and gives "a/b c", as 2F is 2 * 16 + 15 = 47, the slash.
    if (v[i] == '%' && i + 2 < v.size() && hex_value(v[i + 1]) >= 0 && hex_value(v[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_value(v[i + 1]) * 16 + hex_value(v[i + 2]));
      i += 2;
    } else if (v[i] == '+') {
      bytes += ' ';
    } else {
      bytes += v[i];
    }
  }
  return utf8_lossy(bytes);
}

// npos is the largest size_t, so a place that was found beats one that was not, and the result is
// npos only when both are.
size_t earliest(size_t a, size_t b) { return std::min(a, b); }

// The next heading start, "<h3" or "<h2", whichever comes first, for search
// starts that never go back. Each kind's next place is kept until the search
// passes it, so a page full of one kind is not searched to its end for the
// other again and again.
class HeadingFinder {
 public:
  explicit HeadingFinder(const std::string& lower)
      : lower_(lower), h3_(lower.find("<h3")), h2_(lower.find("<h2")) {}
  size_t next(size_t from) { return earliest(find(h3_, "<h3", from), find(h2_, "<h2", from)); }

 private:
  size_t find(size_t& cached, const char* what, size_t from) {
    // A cached place at or past `from` is still the next one, and npos stays npos because a later
    // start cannot find more. With "<h3" at 500 and "<h2" at 900, next(510) searches again for
    // "<h3" alone.
    if (cached != std::string::npos && cached < from) cached = lower_.find(what, from);
    return cached;
  }
  // Held by reference, so the lowered page must outlive the finder.
  const std::string& lower_;
  size_t h3_, h2_;
};

std::string format_answer(const std::string& query, const std::string& label,
                          const std::vector<SearchResult>& results) {
  std::string out = "搜索「" + query + "」的结果（来自" + label + "）：\n\n";
  for (size_t i = 0; i < results.size() && i < kShownResults; ++i) {
    const SearchResult& r = results[i];
    out += std::to_string(i + 1) + ". " + r.title + "\n   " + r.url + "\n   " + r.snippet + "\n\n";
  }
  out += "需要详细内容时，可以用 web_fetch 打开上面的网址。";
  return out;
}

}  // namespace

std::vector<SearchEngine> search_engines() {
  const std::string ddg_html = host_search_ddg_html();
  return {
      {"必应", SearchPageKind::Rss, host_search_bing(), "/search?format=rss&count=10&q={}", ""},
      {"必应中国", SearchPageKind::Rss, host_search_bing_cn(), "/search?format=rss&count=10&q={}", ""},
      {"百度", SearchPageKind::Html, host_search_baidu(), "/s?wd={}&rn=10&ie=utf-8", host_search_baidu()},
      {"360 搜索", SearchPageKind::Html, host_search_so360(), "/s?q={}", host_search_so360()},
      {"搜狗", SearchPageKind::Html, host_search_sogou(), "/web?query={}", host_search_sogou()},
      {"DuckDuckGo", SearchPageKind::Html, ddg_html, "/html/?q={}", host_search_ddg()},
  };
}

std::string percent_encode(unsigned char b) {
  if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '.' ||
      b == '_' || b == '~')
    return std::string(1, static_cast<char>(b));
  if (b == ' ') return "+";
  static constexpr char hex[] = "0123456789ABCDEF";
  // High four bits first: byte 0xE5 splits into 14 and 5 and gives "%E5".
  return {'%', hex[b >> 4], hex[b & 15]};
}

std::vector<std::expected<std::string, std::string>> fetch_search_pages(
    const std::vector<std::pair<std::string, std::string>>& url_referer, std::stop_token stop) {
  std::vector<WebRequest> reqs;
  for (auto& [url, referer] : url_referer) {
    WebRequest r;
    r.url = url;
    r.headers = {{"Accept-Language", "zh-CN,zh;q=0.9,en;q=0.8"},
                 {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
                 {"Referer", referer}};
    r.total_timeout = web_timings().search_total;
    r.body_only_if_ok = true;
    reqs.push_back(std::move(r));
  }
  auto replies = web_perform(web_client(), reqs, stop);
  std::vector<std::expected<std::string, std::string>> out;
  // A failure takes a slot too, so index i still belongs to address i; web_search_all pairs pages
  // with engines that way.
  for (auto& r : replies) {
    if (!r) out.push_back(std::unexpected(r.error().text));
    else if (r->status < 200 || r->status > 299) out.push_back(std::unexpected("HTTP " + std::to_string(r->status)));
    else out.push_back(decode_web_text(r->body, r->content_type));
  }
  return out;
}

std::expected<std::string, std::string> web_search_all(const std::string& raw, std::stop_token stop) {
  const std::string query = trim_unicode(raw);
  if (query.empty()) return std::unexpected("搜索词是空的");
  const std::string encoded = encode_query(query);
  const auto engines = search_engines();
  std::vector<std::pair<std::string, std::string>> targets;
  // percent_encode escapes "&", "=" and braces, so the query text cannot add parameters to the
  // address.
  for (const auto& e : engines) targets.emplace_back(e.base + replace_all(e.path, "{}", encoded), e.base + "/");
  auto pages = fetch_search_pages(targets, stop);
  // Tested before the pages are read, so a cancelled search says so instead of listing engine
  // failures, even when some pages did arrive.
  if (stop.stop_requested()) return std::unexpected("已取消");

  std::vector<std::string> failures;
  for (size_t i = 0; i < engines.size(); ++i) {
    const SearchEngine& e = engines[i];
    if (!pages[i]) {
      failures.push_back(e.label + "：" + pages[i].error());
      continue;
    }
    auto results = e.kind == SearchPageKind::Rss ? parse_rss_items(*pages[i]) : parse_html_results(*pages[i], e.link_base);
    // A page that loads but parses to nothing counts as a failure, and the next engine gets its
    // turn.
    if (results.empty()) {
      failures.push_back(e.label + "：没有结果或需要验证");
      continue;
    }
    return format_answer(query, e.label, results);
  }
  std::string joined;
  for (size_t i = 0; i < failures.size(); ++i) joined += (i ? "；" : "") + failures[i];
  return std::unexpected("联网搜索暂时用不了（" + joined + "）。请检查网络后再试");
}

std::string rss_tag_text(std::string_view item, std::string_view tag) {
  const std::string open = "<" + std::string(tag) + ">";
  const std::string close = "</" + std::string(tag) + ">";
  size_t a = item.find(open);
  if (a == std::string_view::npos) return {};
  a += open.size();
  size_t b = item.find(close, a);
  if (b == std::string_view::npos) return {};
  // The CDATA wrapper comes off before entities are decoded, so "<![CDATA[A &amp; B]]>" gives "A &
  // B".
  std::string_view t = item.substr(a, b - a);
  while (t.starts_with("<![CDATA[")) t.remove_prefix(9);
  while (t.ends_with("]]>")) t.remove_suffix(3);
  return trim_unicode(decode_xml_entities(t));
}

std::vector<SearchResult> parse_rss_items(std::string_view page) {
  std::vector<SearchResult> out;
  constexpr std::string_view open = "<item>";
  size_t at = page.find(open);
  while (at != std::string_view::npos) {
    size_t from = at + open.size();
    size_t next = page.find(open, from);
    // The piece ends at the next "<item>" even when "</item>" is absent, so an item without a link
    // cannot borrow the link of the one after it.
    std::string_view piece = page.substr(from, next == std::string_view::npos ? std::string_view::npos : next - from);
    if (size_t end = piece.find("</item>"); end != std::string_view::npos) piece = piece.substr(0, end);
    std::string link = rss_tag_text(piece, "link");
    if (!link.empty()) out.push_back({rss_tag_text(piece, "title"), std::move(link), rss_tag_text(piece, "description")});
    at = next;
  }
  return out;
}

std::vector<SearchResult> parse_html_results(std::string_view page, std::string_view link_base) {
  const std::string lower = to_lower_ascii(page);
  HeadingFinder headings(lower);
  std::vector<SearchResult> out;
  size_t pos = 0;
  while (out.size() < kMaxHtmlResults) {
    size_t hs = headings.next(pos);
    if (hs == std::string::npos) break;
    size_t he = lower.find("</h", hs);
    if (he == std::string::npos) break;
    // Moved on before the checks below, so each `continue` resumes after this heading and the loop
    // cannot stall on it.
    pos = he + 4;

    std::string_view block(lower.data() + hs, he - hs);
    size_t a = block.find("<a ");
    if (a == std::string_view::npos) continue;
    size_t gt = block.find('>', a);
    if (gt == std::string_view::npos) continue;
    a += hs;
    gt += hs;
    std::string_view tag_lower(lower.data() + a, gt - a);
    std::string_view tag(page.data() + a, gt - a);
    char quote = '"';
    size_t h = tag_lower.find(" href=\"");
    if (h == std::string_view::npos) {
      quote = '\'';
      h = tag_lower.find(" href='");
    }
    if (h == std::string_view::npos) continue;
    // Both spellings of the attribute start are 7 bytes long, quote included. The value is cut
    // from the original page, since lower-casing could change where a link leads.
    std::string_view rest = tag.substr(h + 7);
    std::string link(rest.substr(0, rest.find(quote)));
    if (link.empty() || link.starts_with('#') || link.starts_with("javascript")) continue;

    link = decode_xml_entities(link);
    // "//" has to be tested first, because such a link also starts with "/" and would otherwise
    // get link_base in front of it.
    if (link.starts_with("//")) link = "https:" + link;
    else if (link.starts_with('/')) link = std::string(link_base) + link;
    if (size_t u = link.find("uddg="); u != std::string::npos) link = uddg_target(link, u);

    std::string title = clean_result_text(page.substr(gt + 1, he - gt - 1));
    if (utf8_chars(title) < 2) continue;

    // When the page stops right after "</h", he + 4 is one past its end, and substr throws for a
    // start beyond the end.
    size_t rs = std::min(he + 4, page.size());
    size_t re = std::min(headings.next(rs), page.size());
    if (re - rs > kSnippetRegion) {
      // The cut may fall inside a UTF-8 character, so the end moves forward over continuation
      // bytes. A three-byte character starting at rs + 2999 moves it from rs + 3000 to rs + 3002.
      re = rs + kSnippetRegion;
      while (re < page.size() && (static_cast<unsigned char>(page[re]) & 0xC0) == 0x80) ++re;
    }
    std::string snippet(utf8_prefix(clean_result_text(page.substr(rs, re - rs)), kSnippetChars));

    // Compared after the link is completed and unwrapped, so two spellings of one target count as
    // the same. The first result stays, and a repeat does not use up one of the kMaxHtmlResults
    // places.
    bool seen = std::any_of(out.begin(), out.end(), [&](const SearchResult& r) { return r.url == link; });
    if (!seen) out.push_back({std::move(title), std::move(link), std::move(snippet)});
  }
  return out;
}

std::string clean_result_text(std::string_view html) {
  const std::string lower = to_lower_ascii(html);
  std::string raw;
  raw.reserve(html.size());
  bool in_tag = false;
  for (size_t i = 0; i < html.size(); ++i) {
    char c = html[i];
    if (c == '>') {
      // The space keeps words in neighbouring tags apart; append_collapsed later reduces runs of
      // them to one.
      raw += ' ';
      in_tag = false;
      continue;
    }
    if (in_tag) continue;
    if (c == '<') {
      std::string_view at(lower.data() + i, lower.size() - i);
      if (at.starts_with("<script") || at.starts_with("<style")) {
        size_t end = earliest(lower.find("</script>", i), lower.find("</style>", i));
        if (end == std::string::npos) break;
        i = end;  // read as a tag from its "<"
      }
      in_tag = true;
      continue;
    }
    raw += c;
  }
  std::string out;
  // Entities are decoded only after the tags are gone, so an escaped "&lt;b&gt;" survives as the
  // visible text "<b>".
  append_collapsed(decode_xml_entities(raw), out);
  return out;
}

}  // namespace sx
