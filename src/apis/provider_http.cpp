// What every call to a provider shares: the client, the endpoint address,
// the bearer header, the text for a refusal, and the model listing.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "apis/apis.hpp"
#include "util/text.hpp"

namespace sx {

// The model listing passes true. The relay passes false, because an answer may stream for longer
// than any fixed total, and bounds the wait for the head and for each piece on its request
// instead.
std::expected<HttpClient, std::string> api_http_client(bool total_limit) {
  HttpClientOptions o;
  o.user_agent = "Sarvenix";
  o.connect_timeout = api_timings().connect;
  o.total_timeout = total_limit ? api_timings().total : std::chrono::milliseconds(0);
  return HttpClient::create(std::move(o));
}

// Accepts a base with or without the chat path: one ending in "/v1/chat/completions/" and the path
// "models" give "/v1/models". Trailing slashes go first, or the suffix would not match.
std::string api_endpoint_url(std::string_view base, std::string_view path) {
  std::string b = trim_unicode(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  constexpr std::string_view kChat = "/chat/completions";
  if (ends_with(b, kChat)) b.resize(b.size() - kChat.size());
  return b + "/" + std::string(path);
}

// Prefers error.message, then a top-level message, then error as a plain string, and falls back to
// the start of the raw body. The body may echo the key, so callers pass the result through
// redact_key.
std::string api_error_text(long status, std::string_view body) {
  const char* hint = "";
  switch (status) {
    case 401:
    case 403: hint = "（Key 不对或没有权限，请检查 API Key）"; break;
    case 402: hint = "（账户余额不足）"; break;
    case 404: hint = "（接口地址或模型名不对）"; break;
    case 429: hint = "（请求太频繁或额度用完了，稍后再试）"; break;
    default: break;
  }
  std::string msg;
  // A flag rather than a test for empty text: a message that is present but empty still counts,
  // and the raw body is not shown in its place.
  bool found = false;
  // With exceptions off, a body that is not JSON, such as an HTML error page, comes back as a
  // discarded value.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_discarded() && j.is_object()) {
    auto err = j.find("error");
    if (err != j.end() && err->is_object()) {
      auto m = err->find("message");
      if (m != err->end() && m->is_string()) {
        msg = m->get<std::string>();
        found = true;
      }
    }
    if (!found) {
      auto m = j.find("message");
      if (m != j.end() && m->is_string()) {
        msg = m->get<std::string>();
        found = true;
      }
    }
    if (!found && err != j.end() && err->is_string()) {
      msg = err->get<std::string>();
      found = true;
    }
  }
  if (!found) msg = first_chars(utf8_lossy(body), 300);
  return "API 返回错误 HTTP " + std::to_string(status) + hint + "：" + msg;
}

std::string redact_key(std::string text, std::string_view key) {
  // Trimmed as in bearer_value, so the form searched for is the one that was sent.
  std::string k = trim_unicode(key);
  // Very short keys would mask ordinary words; no real key is that short.
  if (k.size() < 6) return text;
  // The search resumes after the three stars just written, so the mask is never scanned again and
  // the loop ends even for a key made of stars.
  for (std::size_t at = text.find(k); at != std::string::npos; at = text.find(k, at + 3))
    text.replace(at, k.size(), "***");
  return text;
}

std::expected<std::string, std::string> bearer_value(std::string_view key) {
  std::string k = trim_unicode(key);
  // The bytes must be unsigned: where char is signed, every byte from 0x80 up would be negative
  // and count as a control character.
  for (unsigned char c : k)
    if (c < 0x20 || c == 0x7F) return std::unexpected("API Key 里有换行等不能放进请求头的字符");
  return "Bearer " + k;
}

std::expected<std::vector<std::string>, std::string> list_provider_models(const std::string& base_url,
                                                                          const std::string& key,
                                                                          std::stop_token stop) {
  auto fail_connect = [&](const std::string& why) {
    // The whole message is masked, address included, since the key may also appear in the base
    // URL.
    return std::unexpected(redact_key("连不上 " + base_url + "：" + why, key));
  };
  auto client = api_http_client(true);
  if (!client) return fail_connect(client.error());
  auto auth = bearer_value(key);
  if (!auth) return fail_connect(auth.error());
  HttpRequest req;
  req.method = "GET";
  req.url = api_endpoint_url(base_url, "models");
  req.headers = {{"Authorization", *auth}};
  std::string body;
  long status = 0;
  bool body_ok = true;
  HttpHandlers h;
  h.on_head = [&](const HttpResponseHead& head) {
    status = head.status;
    return true;
  };
  h.on_data = [&](const char* d, std::size_t n) {
    // Refuses the piece that would take the body past 16 MiB, so a provider cannot make it grow
    // without limit.
    if (body.size() + n > (16u << 20)) return false;
    body.append(d, n);
    return true;
  };
  h.cancelled = [&] { return stop.stop_requested(); };
  auto r = client->stream(req, h);
  if (!r) {
    // Checked before head_received, so a cancel reads the same whether or not the answer had
    // begun.
    if (r.error().kind == HttpErrorKind::Cancelled) return std::unexpected(std::string("已取消"));
    if (!r.error().head_received) return fail_connect(http_error_text(r.error()));
    // The head did arrive, so its status still decides: a broken 401 is reported with its hint and
    // no text, while a broken 200 leaves an empty body that fails to parse below.
    body_ok = false;
  }
  if (!body_ok) body.clear();
  if (status < 200 || status > 299) return std::unexpected(redact_key(api_error_text(status, body), key));

  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return std::unexpected(std::string("返回的不是模型列表"));
  const nlohmann::json* list = nullptr;
  if (j.is_object()) {
    // A "data" that is not an array falls through to "models". The pointer refers into j, which
    // has to outlive the loop below.
    if (auto d = j.find("data"); d != j.end() && d->is_array()) list = &*d;
    else if (auto m = j.find("models"); m != j.end() && m->is_array()) list = &*m;
  }
  const std::string none = "接口没有返回模型，请手动填写模型名";
  if (!list) return std::unexpected(none);
  std::vector<std::string> ids;
  for (auto& e : *list) {
    if (!e.is_object()) continue;
    if (auto id = e.find("id"); id != e.end() && id->is_string()) ids.push_back(id->get<std::string>());
    else if (auto nm = e.find("name"); nm != e.end() && nm->is_string()) ids.push_back(nm->get<std::string>());
  }
  // unique drops only neighbouring repeats, so the sort has to come first: b, a, b becomes a, b, b
  // and then a, b.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ids.empty()) return std::unexpected(none);
  return ids;
}

}  // namespace sx
