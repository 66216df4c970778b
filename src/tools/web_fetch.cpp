/*
 * Fetches one page for a model: a trimmed http or https address goes through web_perform as a
 * single request, and the decoded body, reduced to plain lines when it looks like HTML, is headed
 * by that address and cut.
 */
#include "tools/web_fetch.hpp"

#include "tools/tool_text.hpp"
#include "tools/web_client.hpp"
#include "tools/web_text.hpp"
#include "util/text.hpp"

namespace sx {
namespace {

constexpr std::size_t kMaxChars = 20000;

bool looks_like_html(const std::string& content_type, const std::string& text) {
  if (content_type.find("html") != std::string::npos) return true;
  size_t i = 0;
  while (i < text.size()) {
    char32_t cp = 0;
    size_t n = utf8_next(text, i, &cp);
    if (!is_unicode_white_space(cp)) break;
    i += n;
  }
  // Without "html" in the content type, a first "<" after any white space decides, so XML also
  // goes through html_to_text. Blank text gives false.
  return i < text.size() && text[i] == '<';
}

}  // namespace

std::expected<std::string, std::string> fetch_web_page(const std::string& raw, std::stop_token stop) {
  const std::string url = trim_unicode(raw);
  if (!url.starts_with("http://") && !url.starts_with("https://"))
    return std::unexpected("只能打开 http:// 或 https:// 开头的网址");
  WebRequest req;
  req.url = url;
  auto res = web_perform(web_client(), {req}, stop);
  auto& r = res.front();
  if (!r) {
    if (r.error().cancelled) return std::unexpected("已取消");
    return std::unexpected((r.error().head_received ? "读取网页失败：" : "打不开网页：") + r.error().text);
  }
  if (r->status < 200 || r->status > 299) return std::unexpected("网页返回 HTTP " + std::to_string(r->status));
  std::string text = decode_web_text(r->body, r->content_type);
  if (looks_like_html(r->content_type, text)) text = html_to_text(text);
  // The heading is added before the cut, so it counts towards kMaxChars.
  std::string out = "网页 " + url + " 的内容：\n\n" + trim_unicode(text);
  return truncate_with_notice(out, kMaxChars);
}

}  // namespace sx
