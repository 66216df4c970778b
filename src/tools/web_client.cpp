#include "tools/web_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "util/http.hpp"
#include "util/text.hpp"

namespace sx {

WebTimings& web_timings() {
  static WebTimings t;
  return t;
}

WebClient web_client() {
  const WebTimings& t = web_timings();
  WebClient c;
  c.user_agent =
      "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
      "Chrome/130.0 Safari/537.36 Sarvenix/0.1";
  c.connect_timeout = t.connect;
  c.total_timeout = t.fetch_total;
  c.max_body = t.max_body;
  return c;
}

namespace {

std::mutex g_hooks_mu;
WebTestHooks g_hooks;

WebTestHooks hooks_snapshot() {
  std::lock_guard lk(g_hooks_mu);
  return g_hooks;
}

// 198.18.0.0/15 (benchmarking) is not here: it is neither this computer nor
// its network, and the resolvers of proxy clients (fake-IP) answer every
// name from it, so refusing it would refuse every site for their users.
bool local_v4(const unsigned char* b) {
  return b[0] == 0 || b[0] == 10 || b[0] == 127 ||   // this network, private, loopback
         (b[0] == 100 && (b[1] & 0xC0) == 64) ||       // shared (carrier-grade NAT)
         (b[0] == 169 && b[1] == 254) ||               // link-local
         (b[0] == 172 && (b[1] & 0xF0) == 16) ||       // private
         (b[0] == 192 && b[1] == 168) ||               // private
         (b[0] == 192 && b[1] == 0 && b[2] == 0) ||    // protocol assignments
         b[0] >= 224;                                  // multicast, reserved, broadcast
}

bool local_v6(const unsigned char* b) {
  // The forms that carry an IPv4 address, which a proxy or a relay may
  // well take to mean that address: IPv4-compatible (::a.b.c.d, which holds
  // :: and ::1), mapped, translated, NAT64 and 6to4.
  static const unsigned char compat[12] = {};
  if (std::memcmp(b, compat, 12) == 0) return local_v4(b + 12);
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b, mapped, 12) == 0) return local_v4(b + 12);
  static const unsigned char translated[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0, 0};
  if (std::memcmp(b, translated, 12) == 0) return local_v4(b + 12);
  static const unsigned char nat64[12] = {0, 0x64, 0xFF, 0x9B};
  if (std::memcmp(b, nat64, 12) == 0) return local_v4(b + 12);
  if (b[0] == 0x20 && b[1] == 0x02) return local_v4(b + 2);
  return (b[0] & 0xFE) == 0xFC ||                 // unique local
         (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) ||  // link-local
         (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) ||  // site-local (old)
         b[0] == 0xFF;                                // multicast
}

bool treated_public(std::string_view ip, const WebTestHooks& h) {
  return std::find(h.public_addresses.begin(), h.public_addresses.end(), ip) != h.public_addresses.end();
}

std::string refusal_text(std::string_view what) {
  return std::string(what) + " 是本机或局域网里的地址，为了安全，网页工具不能访问这类地址";
}

// The proxy libcurl would take from the environment for this address, so the
// checks know whether the connection goes to the page's host or to a proxy.
std::string proxy_for(const std::string& url, const std::string& host) {
  auto env = [](const char* n) -> std::string {
    const char* v = std::getenv(n);
    return v ? v : "";
  };
  std::string no = env("no_proxy");
  if (no.empty()) no = env("NO_PROXY");
  std::string h = to_lower_ascii(host);
  size_t pos = 0;
  while (pos <= no.size()) {
    size_t end = no.find(',', pos);
    if (end == std::string::npos) end = no.size();
    std::string e = to_lower_ascii(trim_ascii(std::string_view(no).substr(pos, end - pos)));
    pos = end + 1;
    if (e == "*") return "";
    while (!e.empty() && e.front() == '.') e.erase(0, 1);
    if (!e.empty() && (h == e || ends_with(h, "." + e))) return "";
  }
  std::string p;
  if (url.starts_with("https://")) {
    p = env("https_proxy");
    if (p.empty()) p = env("HTTPS_PROXY");
  } else {
    p = env("http_proxy");
  }
  if (p.empty()) p = env("all_proxy");
  if (p.empty()) p = env("ALL_PROXY");
  return p;
}

struct UrlParts {
  std::string scheme, host;
};

UrlParts url_parts(const char* url) {
  UrlParts out;
  CURLU* u = curl_url();
  if (!u) return out;
  if (curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) {
      out.scheme = to_lower_ascii(part);
      curl_free(part);
    }
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
      out.host = part;
      curl_free(part);
    }
  }
  curl_url_cleanup(u);
  if (out.host.size() > 2 && out.host.front() == '[' && out.host.back() == ']')
    out.host = out.host.substr(1, out.host.size() - 2);
  return out;
}

// An address in the form a request for it carries: the host through
// libcurl's own IDNA (UTS 46) mapping to ASCII, then read again so IPv4
// numbers in any notation become dotted decimal. `host` is what a proxy
// will be asked for, without brackets and trailing dots, in lower case.
struct WireUrl {
  std::string url, host;
};
enum class WireError { Unparsed, Unmapped };

std::expected<WireUrl, WireError> wire_url(const std::string& url, const char* base = nullptr) {
  auto get = [](CURLU* u, CURLUPart part, unsigned flags) -> std::optional<std::string> {
    char* p = nullptr;
    if (curl_url_get(u, part, &p, flags) != CURLUE_OK || !p) return std::nullopt;
    std::string v = p;
    curl_free(p);
    return v;
  };
  std::optional<std::string> ascii;
  {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u) return std::unexpected(WireError::Unparsed);
    // A redirect's target is read against the address it came from, as
    // libcurl follows it.
    if (base && curl_url_set(u.get(), CURLUPART_URL, base, 0) != CURLUE_OK) return std::unexpected(WireError::Unparsed);
    unsigned flags = base ? CURLU_URLENCODE | CURLU_ALLOW_SPACE : 0;
    if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), flags) != CURLUE_OK)
      return std::unexpected(WireError::Unparsed);
    if (!get(u.get(), CURLUPART_HOST, 0)) return std::unexpected(WireError::Unparsed);
    ascii = get(u.get(), CURLUPART_URL, CURLU_PUNYCODE);
    if (!ascii) return std::unexpected(WireError::Unmapped);
  }
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> v(curl_url(), curl_url_cleanup);
  if (!v || curl_url_set(v.get(), CURLUPART_URL, ascii->c_str(), 0) != CURLUE_OK)
    return std::unexpected(WireError::Unmapped);
  auto url_again = get(v.get(), CURLUPART_URL, 0);
  auto host = get(v.get(), CURLUPART_HOST, 0);
  if (!url_again || !host) return std::unexpected(WireError::Unmapped);
  std::string h = to_lower_ascii(*host);
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  while (!h.empty() && h.back() == '.') h.pop_back();
  if (h.empty() || std::any_of(h.begin(), h.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 ||
                                                                        static_cast<unsigned char>(c) >= 0x7F; }))
    return std::unexpected(WireError::Unmapped);
  return WireUrl{*url_again, h};
}

std::string unchecked_text(const std::string& url) {
  return "无法确认 " + url + " 指向哪里，为了安全，网页工具不能访问这个地址";
}

std::string proxied_refusal(const std::string& url, const WebTestHooks& h, const char* base = nullptr);

struct Transfer {
  CURL* curl = nullptr;
  const WebRequest* req = nullptr;
  const WebTestHooks* hooks = nullptr;
  std::size_t max_body = 0;
  bool proxied = false;
  bool head_done = false;
  bool stopped_at_head = false;  // a non-2xx status whose body is not wanted
  std::string refused;           // the refusal text, once an address was refused
  std::vector<std::pair<std::string, std::string>> headers;
  WebReply reply;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* header_list = nullptr;
  curl_slist* resolve_list = nullptr;

  ~Transfer() {
    if (header_list) curl_slist_free_all(header_list);
    if (resolve_list) curl_slist_free_all(resolve_list);
    if (curl) curl_easy_cleanup(curl);
  }

  bool deliver_head() {
    head_done = true;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    const std::string* ct = find_header(headers, "Content-Type");
    if (ct) {
      bool visible = std::all_of(ct->begin(), ct->end(), [](char c) {
        return c == '\t' || (c >= 0x20 && c < 0x7F);
      });
      if (visible) reply.content_type = to_lower_ascii(*ct);
    }
    if (req->body_only_if_ok && (reply.status < 200 || reply.status > 299)) {
      stopped_at_head = true;
      return false;
    }
    return true;
  }
};

size_t on_header(char* buf, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  if (t->head_done) return len;
  std::string_view line(buf, len);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    if (code == 0 || (code >= 100 && code < 200)) return len;
    if (const std::string* loc = find_header(t->headers, "Location"); code >= 300 && code < 400 && code != 304 && loc) {
      // Behind a proxy the next hop opens its connection (an https tunnel
      // included) before any later check could see it: its address is
      // checked here, before libcurl follows it.
      if (t->proxied) {
        char* eff = nullptr;
        curl_easy_getinfo(t->curl, CURLINFO_EFFECTIVE_URL, &eff);
        t->refused = proxied_refusal(*loc, *t->hooks, eff ? eff : "");
        if (!t->refused.empty()) return 0;
      }
      return len;
    }
    return t->deliver_head() ? len : 0;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos)
    t->headers.emplace_back(trim_ascii(line.substr(0, colon)), trim_ascii(line.substr(colon + 1)));
  return len;
}

size_t on_write(char* buf, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  if (!t->head_done && !t->deliver_head()) return CURL_WRITEFUNC_ERROR;
  std::string& body = t->reply.body;
  if (body.size() + len > t->max_body) {
    body.append(buf, t->max_body - body.size());
    t->reply.body_capped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  body.append(buf, len);
  return len;
}

std::string sockaddr_text(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  else if (sa->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
  return text;
}

// Every connection without a proxy is checked here, before it is made, so
// nothing reaches a local address, not even a connection attempt.
curl_socket_t on_open_socket(void* ud, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(ud);
  if (!t->proxied) {
    std::string ip = sockaddr_text(&addr->addr);
    if (ip.empty() || (is_local_address(ip) && !treated_public(ip, *t->hooks))) {
      t->refused = refusal_text(ip.empty() ? "目标地址" : ip);
      return CURL_SOCKET_BAD;
    }
  }
  return socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// Whether a host name or address behind a proxy leads to a local address:
// the proxy resolves it, so this asks the resolver the same question.
bool host_is_local(const std::string& host, const WebTestHooks& h) {
  if (host.empty()) return false;
  std::string lower = to_lower_ascii(host);
  if (lower == "localhost" || ends_with(lower, ".localhost")) return true;
  for (auto& [hostport, addr] : h.pins)
    if (hostport.starts_with(host + ":")) return is_local_address(addr) && !treated_public(addr, h);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return false;
  bool local = false;
  for (addrinfo* a = res; a && !local; a = a->ai_next) {
    std::string ip = sockaddr_text(a->ai_addr);
    local = is_local_address(ip) && !treated_public(ip, h);
  }
  freeaddrinfo(res);
  return local;
}

// Behind a proxy: the refusal for an address whose host is, in the form the
// request carries it, local or cannot be worked out; empty when it may go.
// `base` is the address a redirect came from.
std::string proxied_refusal(const std::string& url, const WebTestHooks& h, const char* base) {
  auto w = wire_url(url, base);
  // What libcurl cannot read either fails there, before any connection.
  if (!w) return w.error() == WireError::Unmapped ? unchecked_text(url) : std::string();
  return host_is_local(w->host, h) ? refusal_text(w->host) : std::string();
}

// Called before each request is sent, the first and every redirect hop: the
// address the connection actually reached, and the scheme of the hop.
int on_prereq(void* ud, char* primary_ip, char*, int, int) {
  auto* t = static_cast<Transfer*>(ud);
  char* eff = nullptr;
  curl_easy_getinfo(t->curl, CURLINFO_EFFECTIVE_URL, &eff);
  UrlParts p = url_parts(eff ? eff : "");
  if (p.scheme != "http" && p.scheme != "https") {
    t->refused = "只能跳转到 http:// 或 https:// 开头的网址";
    return CURL_PREREQFUNC_ABORT;
  }
  if (t->proxied) {
    if (std::string no = proxied_refusal(eff ? eff : "", *t->hooks); !no.empty()) {
      t->refused = no;
      return CURL_PREREQFUNC_ABORT;
    }
  } else {
    std::string ip = primary_ip ? primary_ip : "";
    if (is_local_address(ip) && !treated_public(ip, *t->hooks)) {
      t->refused = refusal_text(ip);
      return CURL_PREREQFUNC_ABORT;
    }
  }
  // An address refused on the way here does not explain a later failure.
  t->refused.clear();
  return CURL_PREREQFUNC_OK;
}

// False when the request is refused before anything is sent (`t.refused`
// says why).
bool configure(Transfer& t, const WebClient& c, const WebRequest& r) {
  CURL* h = t.curl;
  auto total = r.total_timeout.count() > 0 ? r.total_timeout : c.total_timeout;
  // The proxy is fixed here, for every hop, so the checks know where each
  // connection goes.
  auto wire = wire_url(r.url);
  std::string proxy = proxy_for(r.url, wire ? wire->host : url_parts(r.url.c_str()).host);
  t.proxied = !proxy.empty();
  if (t.proxied) {
    // The proxy resolves the host itself and is asked for it before any
    // later check could run (an https tunnel is opened first): it is checked
    // now, in the form the request will carry, and sent in that form.
    t.refused = proxied_refusal(r.url, *t.hooks);
    if (!t.refused.empty()) return false;
  }
  curl_easy_setopt(h, CURLOPT_URL, t.proxied && wire ? wire->url.c_str() : r.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_USERAGENT, c.user_agent.c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(c.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, c.max_redirects);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  for (auto& [k, v] : r.headers) {
    std::string line = k + ": " + v;
    if (auto* next = curl_slist_append(t.header_list, line.c_str())) t.header_list = next;
  }
  if (t.header_list) curl_easy_setopt(h, CURLOPT_HTTPHEADER, t.header_list);
  for (auto& [hostport, addr] : t.hooks->pins) {
    std::string entry = hostport + ":" + addr;
    if (auto* next = curl_slist_append(t.resolve_list, entry.c_str())) t.resolve_list = next;
  }
  if (t.resolve_list) curl_easy_setopt(h, CURLOPT_RESOLVE, t.resolve_list);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, on_prereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  return true;
}

std::expected<WebReply, WebFailure> outcome(Transfer& t, CURLcode rc) {
  if (rc == CURLE_OK || t.stopped_at_head || (t.reply.body_capped && rc == CURLE_WRITE_ERROR)) {
    if (!t.head_done) t.deliver_head();
    return std::move(t.reply);
  }
  WebFailure f;
  f.head_received = t.head_done;
  if (!t.refused.empty() && !t.head_done) {
    f.refused = true;
    f.text = t.refused;
  } else {
    f.text = curl_failure_text(rc, t.errbuf[0] ? std::string(t.errbuf) : std::string(curl_easy_strerror(rc)));
  }
  return std::unexpected(std::move(f));
}

}  // namespace

bool is_local_address(std::string_view ip) {
  std::string s(ip);
  unsigned char b[16];
  if (inet_pton(AF_INET, s.c_str(), b) == 1) return local_v4(b);
  if (auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);  // zone of a link-local
  if (inet_pton(AF_INET6, s.c_str(), b) == 1) return local_v6(b);
  return false;
}

void set_web_test_hooks(WebTestHooks hooks) {
  std::lock_guard lk(g_hooks_mu);
  g_hooks = std::move(hooks);
}

std::vector<std::expected<WebReply, WebFailure>> web_perform(const WebClient& client,
                                                             const std::vector<WebRequest>& reqs,
                                                             std::stop_token stop) {
  http_global_init();
  const WebTestHooks hooks = hooks_snapshot();
  std::vector<std::expected<WebReply, WebFailure>> out(reqs.size(),
                                                       std::unexpected(WebFailure{"curl_easy_init failed"}));
  std::vector<bool> done(reqs.size(), false);
  std::vector<std::unique_ptr<Transfer>> ts;
  CURLM* multi = curl_multi_init();
  if (!multi) return out;
  for (size_t i = 0; i < reqs.size(); ++i) {
    auto t = std::make_unique<Transfer>();
    t->curl = curl_easy_init();
    t->req = &reqs[i];
    t->hooks = &hooks;
    t->max_body = client.max_body;
    if (t->curl && !configure(*t, client, reqs[i])) {
      out[i] = outcome(*t, CURLE_COULDNT_CONNECT);
      done[i] = true;
    } else if (t->curl) {
      curl_easy_setopt(t->curl, CURLOPT_PRIVATE, reinterpret_cast<char*>(i));
      curl_multi_add_handle(multi, t->curl);
    }
    ts.push_back(std::move(t));
  }
  int running = 0;
  bool cancelled = false;
  do {
    if (stop.stop_requested()) {
      cancelled = true;
      break;
    }
    if (curl_multi_perform(multi, &running) != CURLM_OK) break;
    while (true) {
      int left = 0;
      CURLMsg* m = curl_multi_info_read(multi, &left);
      if (!m) break;
      if (m->msg != CURLMSG_DONE) continue;
      char* priv = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &priv);
      size_t i = reinterpret_cast<size_t>(priv);
      out[i] = outcome(*ts[i], m->data.result);
      done[i] = true;
      curl_multi_remove_handle(multi, m->easy_handle);
    }
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  } while (running > 0);
  // Whatever is still attached was cancelled (or the multi handle failed).
  for (size_t i = 0; i < ts.size(); ++i) {
    if (!ts[i]->curl || done[i]) continue;
    curl_multi_remove_handle(multi, ts[i]->curl);
    {
      WebFailure f;
      f.cancelled = cancelled;
      f.text = cancelled ? "已取消" : "curl_multi_perform failed";
      out[i] = std::unexpected(std::move(f));
    }
  }
  ts.clear();
  curl_multi_cleanup(multi);
  return out;
}

}  // namespace sx
