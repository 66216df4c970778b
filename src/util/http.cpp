/*
 * Makes HTTP requests with libcurl and offers helpers for URLs, headers and error texts.
 * HttpClient::stream takes an easy handle from a shared pool, sets it up and runs it; libcurl
 * calls back into a Transfer, which gathers the head, passes body data to the caller's handlers
 * and notes why a request was broken off. After the run, stream turns libcurl's code and those
 * notes into a response head or an HttpError and gives the handle back. fetch is built on stream
 * and collects the body in memory.
 */
#include "util/http.hpp"

#include <algorithm>

#include <curl/curl.h>
#include <sys/socket.h>

#include <charconv>
#include <mutex>

#include "util/text.hpp"

namespace sx {

using Clock = std::chrono::steady_clock;

// Compares names without regard to ASCII case, whatever the locale, and returns the first match.
// The pointer leads into h and holds only while h is unchanged.
const std::string* find_header(const HttpHeaders& h, std::string_view name) {
  for (auto& [k, v] : h) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i) {
      char a = k[i], b = name[i];
      if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
      if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
      same = a == b;
    }
    if (same) return &v;
  }
  return nullptr;
}

std::optional<UrlParts> parse_url(std::string_view url) {
  CURLU* h = curl_url();
  if (!h) return std::nullopt;
  // libcurl needs a terminated string, which a string_view doesn't promise.
  std::string text(url);
  std::optional<UrlParts> out;
  // Copies one part out and frees libcurl's string; on failure the target keeps its value and the
  // code says why.
  auto part = [&](CURLUPart which, std::string& into) {
    char* v = nullptr;
    CURLUcode rc = curl_url_get(h, which, &v, 0);
    if (rc == CURLUE_OK && v) into = v;
    curl_free(v);
    return rc;
  };
  // The flag lets URLs with schemes libcurl can't transfer be parsed too. A URL without a scheme
  // fails here and gives nothing.
  if (curl_url_set(h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    UrlParts p;
    std::string user, password;
    if (part(CURLUPART_SCHEME, p.scheme) == CURLUE_OK && part(CURLUPART_HOST, p.host) == CURLUE_OK) {
      bool with_user = part(CURLUPART_USER, user) == CURLUE_OK;
      bool with_password = part(CURLUPART_PASSWORD, password) == CURLUE_OK;
      // Either one is enough: a user name without a password counts as well.
      p.has_userinfo = with_user || with_password;
      p.scheme = to_lower_ascii(p.scheme);
      out = std::move(p);
    }
  }
  curl_url_cleanup(h);
  return out;
}

std::expected<std::string, std::string> url_origin(const std::string& url) {
  CURLU* h = curl_url();
  if (!h) return std::unexpected(std::string(curl_url_strerror(CURLUE_OUT_OF_MEMORY)));
  std::expected<std::string, std::string> out;
  if (auto rc = curl_url_set(h, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    out = std::unexpected(std::string(curl_url_strerror(rc)));
  } else {
    std::string parts[3];
    CURLUPart which[3] = {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT};
    // Stops at the first part that fails, so its error isn't overwritten by a later one.
    for (int i = 0; i < 3 && out; ++i) {
      char* p = nullptr;
      auto rc2 = curl_url_get(h, which[i], &p, i == 2 ? CURLU_DEFAULT_PORT : 0);
      if (rc2 != CURLUE_OK) out = std::unexpected(std::string(curl_url_strerror(rc2)));
      else parts[i] = p;
      curl_free(p);
    }
    if (out) out = to_lower_ascii(parts[0] + "://" + parts[1] + ":" + parts[2]);
  }
  curl_url_cleanup(h);
  return out;
}

std::optional<std::string> server_origin(const std::string& url) {
  CURLU* h = curl_url();
  if (!h) return std::nullopt;
  std::optional<std::string> out;
  if (curl_url_set(h, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    auto get = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
      char* v = nullptr;
      std::optional<std::string> r;
      if (curl_url_get(h, which, &v, flags) == CURLUE_OK && v) r = v;
      curl_free(v);
      return r;
    };
    auto scheme = get(CURLUPART_SCHEME, 0);
    auto host = get(CURLUPART_HOST, CURLU_URLDECODE);
    auto port = get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    bool userinfo = get(CURLUPART_USER, 0) || get(CURLUPART_PASSWORD, 0);
    if (scheme && host && port && !userinfo) {
      std::string sc = to_lower_ascii(*scheme), ho = to_lower_ascii(*host);
      while (!ho.empty() && ho.back() == '.') ho.pop_back();
      // Checked after decoding and dot removal: a host of dots alone is empty by now, and spaces,
      // control characters and non-ASCII bytes are refused.
      bool clean = !ho.empty() && std::ranges::all_of(ho, [](unsigned char c) { return c > 0x20 && c < 0x7f; });
      if ((sc == "http" || sc == "https") && clean) out = sc + "://" + ho + ":" + *port;
    }
  }
  curl_url_cleanup(h);
  return out;
}

// Every client is created through here, and call_once makes clients created at the same time on
// several threads share one initialization.
void http_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Maps libcurl's codes to messages for the user, with related codes sharing one. Other codes keep
// their number and the library's text, so that the cause can still be traced.
std::string curl_failure_text(int code, std::string_view library_text) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "找不到这个网址的服务器（域名解析失败）";
    case CURLE_COULDNT_CONNECT:
      return "连接被拒绝：这个地址上没有服务在运行";
    case CURLE_OPERATION_TIMEDOUT:
      return "连接超时";
    case CURLE_GOT_NOTHING:
      return "服务没有回应就断开了";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return "连接中途断开了";
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return "安全连接（HTTPS）失败：证书不受信任或握手出错";
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
      return "网址格式不对";
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_WRITE_ERROR:
      return "连接被中止了";
    default:
      break;
  }
  std::string out = "网络请求失败（错误码 " + std::to_string(code) + "）";
  if (!library_text.empty()) out += "：" + std::string(library_text);
  return out;
}

// Timeouts, cancelling and stopping have fixed texts, because libcurl's code for them would only
// tell of a timeout or an abort. Connect and Body are explained by their code.
std::string http_error_text(const HttpError& e) {
  switch (e.kind) {
    case HttpErrorKind::HeadTimeout:
      return "服务器长时间没有回应";
    case HttpErrorKind::IdleTimeout:
      return "数据长时间没有传过来";
    case HttpErrorKind::TotalTimeout:
      return "请求超时";
    case HttpErrorKind::Cancelled:
      return "已取消";
    case HttpErrorKind::Stopped:
      return "连接被中止了";
    case HttpErrorKind::Connect:
    case HttpErrorKind::Body:
      break;
  }
  // A failure that is not libcurl's carries our own text already.
  if (e.code == 0) return e.text;
  return curl_failure_text(e.code, e.text);
}

// Builds libcurl's host:port:address form. An IPv6 address has colons of its own and gets
// brackets: host "h", port 443 and "::1" give "h:443:[::1]". An address already in brackets stays
// as it is.
std::string resolve_entry(const HttpPin& pin) {
  std::string addr = pin.address;
  if (addr.find(':') != std::string::npos && (addr.empty() || addr.front() != '['))
    addr = "[" + addr + "]";
  return pin.host + ":" + std::to_string(pin.port) + ":" + addr;
}

// State behind a client. opt and resolve are filled in by create and only read afterwards, so they
// need no lock; mu guards idle alone. A handle in use is not in idle and belongs to the stream
// call that took it.
struct HttpClient::Impl {
  HttpClientOptions opt;
  curl_slist* resolve = nullptr;
  std::mutex mu;
  std::vector<CURL*> idle;

  ~Impl() {
    for (CURL* h : idle) curl_easy_cleanup(h);
    if (resolve) curl_slist_free_all(resolve);
  }

  CURL* acquire() {
    {
      std::lock_guard lk(mu);
      if (!idle.empty()) {
        // The handle returned last goes out first, as its connections are the likeliest to be
        // still open.
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl_easy_init();
  }
  void release(CURL* h) {
    std::lock_guard lk(mu);
    // At most 16 handles wait here; a further one is freed, which closes its connections. This
    // limits idle handles, not requests running at once.
    if (idle.size() < 16) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h);
  }
};

std::expected<HttpClient, std::string> HttpClient::create(HttpClientOptions opt) {
  http_global_init();
  auto impl = std::make_shared<Impl>();
  impl->opt = std::move(opt);
  for (auto& p : impl->opt.pins) {
    // A failed append returns null and leaves the old list whole, so resolve is replaced only on
    // success and Impl's destructor can free what was built.
    curl_slist* next = curl_slist_append(impl->resolve, resolve_entry(p).c_str());
    if (!next) return std::unexpected("out of memory");
    impl->resolve = next;
  }
  // A first handle proves the library is usable.
  CURL* h = curl_easy_init();
  if (!h) return std::unexpected("curl_easy_init failed");
  impl->idle.push_back(h);
  return HttpClient(std::move(impl));
}

const HttpClientOptions& HttpClient::options() const { return impl_->opt; }

namespace {

// State of one request, living in stream's frame and handed to each libcurl callback that needs
// it. abort_reason and stop_requested record why a callback ended the transfer, since libcurl's
// result code alone can't tell these cases apart.
struct Transfer {
  HttpHandlers* h = nullptr;
  CURL* curl = nullptr;
  bool follow = true;
  std::chrono::milliseconds head_timeout{0}, idle_timeout{0};
  HttpResponseHead head;
  bool head_done = false;
  bool stop_requested = false;
  std::optional<HttpErrorKind> abort_reason;
  Clock::time_point start, last_data;

  // Hands the head over; false when the handler wants to stop.
  bool deliver_head() {
    // Set before the handler is asked, so a refused head still counts as received and isn't
    // delivered twice.
    head_done = true;
    // The idle clock starts at the head, so time spent connecting or waiting for it doesn't count
    // as idle.
    last_data = Clock::now();
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    head.status = code;
    char* eff = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &eff) == CURLE_OK && eff)
      head.effective_url = eff;
    head.content_length.reset();
    const std::string* cl = head.header("Content-Length");
    const std::string* ce = head.header("Content-Encoding");
    const std::string* te = head.header("Transfer-Encoding");
    // With a content or transfer coding, Content-Length may not match the size of the plain body,
    // so the length stays unset.
    bool coded = (ce && to_lower_ascii(trim_ascii(*ce)) != "identity") || te;
    if (cl && !coded) {
      std::string t = trim_ascii(*cl);
      std::uint64_t v = 0;
      auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
      // The whole text must be a number that fits: "120" is taken, while "120, 120", "-1" or an
      // overflowing value leaves the length unset.
      if (!t.empty() && ec == std::errc() && p == t.data() + t.size()) head.content_length = v;
    }
    if (h->on_head && !h->on_head(head)) {
      stop_requested = true;
      return false;
    }
    return true;
  }
};

// Called once for each header line. Lines are gathered until the blank one, which decides whether
// this was the final response; returning fewer bytes than given makes libcurl end the transfer.
size_t on_header(char* buf, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  if (t->head_done) return len;  // trailers
  std::string_view line(buf, len);
  if (line.starts_with("HTTP/")) {
    // A new status line starts another response, so headers of an interim answer or a followed
    // redirect must not mix with it.
    t->head.headers.clear();
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    // No final code yet: the answer of a proxy to CONNECT, not the server's.
    if (code == 0) {
      t->head.headers.clear();
      return len;
    }
    // Interim answers such as 100 are not the response; the next status line clears their headers.
    if (code >= 100 && code < 200) return len;
    // A 302 with Location is passed over when redirects are followed, but delivered when they are
    // not. A 304, or a redirect without Location, is final either way.
    if (t->follow && code >= 300 && code < 400 && code != 304 && t->head.header("Location"))
      return len;  // libcurl follows it; the final response comes next
    if (!t->deliver_head()) return 0;
    return len;
  }
  auto colon = line.find(':');
  // A line without a colon isn't a header and is skipped without failing the request.
  if (colon == std::string_view::npos) return len;
  std::string name = trim_ascii(line.substr(0, colon));
  std::string value = trim_ascii(line.substr(colon + 1));
  t->head.headers.emplace_back(std::move(name), std::move(value));
  return len;
}

size_t on_write(char* buf, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  // Makes sure the handler sees the head before any body data, even if no blank line delivered it.
  if (!t->head_done && !t->deliver_head()) return CURL_WRITEFUNC_ERROR;
  t->last_data = Clock::now();
  if (t->h->on_data && !t->h->on_data(buf, len)) {
    t->stop_requested = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

// libcurl opens its sockets without close-on-exec: one open while the
// program starts another (a new web process for a page that died, a model's
// engine) would live on in that process, and an answer let go of here would
// still be held open, its server writing on for nobody.
curl_socket_t on_open_socket(void*, curlsocktype, curl_sockaddr* addr) {
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// libcurl calls this during the transfer and, more rarely, while nothing moves, so cancelling and
// these timeouts may take effect a little late. A nonzero result aborts the request.
int on_progress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(ud);
  if (t->h->cancelled && t->h->cancelled()) {
    t->abort_reason = HttpErrorKind::Cancelled;
    return 1;
  }
  auto now = Clock::now();
  // Counted from the start of the request, so connecting and any followed redirects use up this
  // time too. Zero turns the limit off.
  if (!t->head_done && t->head_timeout.count() > 0 && now - t->start > t->head_timeout) {
    t->abort_reason = HttpErrorKind::HeadTimeout;
    return 1;
  }
  // Takes over once the head is in. Each chunk restarts the clock, so a long but steady download
  // isn't cut off.
  if (t->head_done && t->idle_timeout.count() > 0 && now - t->last_data > t->idle_timeout) {
    t->abort_reason = HttpErrorKind::IdleTimeout;
    return 1;
  }
  return 0;
}

}  // namespace

// Blocks until the transfer ends and runs the handlers on the calling thread. Data already handed
// to on_data isn't taken back when an error follows; head_received tells whether the head had
// come.
std::expected<HttpResponseHead, HttpError> HttpClient::stream(const HttpRequest& req,
                                                              HttpHandlers& handlers) const {
  const HttpClientOptions& o = impl_->opt;
  CURL* c = impl_->acquire();
  if (!c) return std::unexpected(HttpError{HttpErrorKind::Connect, "curl_easy_init failed", false});
  // Clears the options of the handle's previous request but keeps its open connections for reuse.
  curl_easy_reset(c);

  Transfer t;
  t.h = &handlers;
  t.curl = c;
  t.follow = o.follow_redirects;
  t.head_timeout = req.head_timeout;
  t.idle_timeout = req.idle_timeout;

  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = 0;
  curl_slist* hdrs = nullptr;
  for (auto& [k, v] : req.headers) {
    // libcurl takes "Name:" as an order to remove a header; "Name;" is its way to send one with an
    // empty value.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    if (auto* n = curl_slist_append(hdrs, line.c_str())) hdrs = n;
  }
  // The request's own limit replaces the client's; if both are zero, there is no total limit.
  auto total = req.total_timeout.count() > 0 ? req.total_timeout : o.total_timeout;

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals for timeouts, which would disturb a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Without this limit a redirect could lead to a scheme the first URL may not use.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_USERAGENT, o.user_agent.c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, o.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, o.max_redirects);
  if (impl_->resolve) curl_easy_setopt(c, CURLOPT_RESOLVE, impl_->resolve);
  if (hdrs) curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  if (o.receive_buffer > 0) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, o.receive_buffer);
  // An empty proxy string makes libcurl ignore proxy variables in the environment as well.
  if (o.no_proxy) curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (!o.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, o.ca_file.c_str());
  // Behind a proxy (https_proxy in the environment) the proxy's answer to
  // CONNECT is not the response; only the server's head reaches on_header.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // Progress calls are off by default; without this line on_progress would not run, and
  // cancelling, the head timeout and the idle timeout would stop working.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
  if (req.method == "HEAD") {
    // Besides sending HEAD, this tells libcurl not to wait for the body that Content-Length
    // announces.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST") {
    // libcurl keeps only the pointer, so req.body must stay unchanged until the transfer ends. The
    // explicit size allows zero bytes within the body.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (!req.body.empty()) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    }
  }

  t.start = Clock::now();
  t.last_data = t.start;
  CURLcode rc = curl_easy_perform(c);

  std::expected<HttpResponseHead, HttpError> out;
  if (rc == CURLE_OK) {
    // A transfer can succeed without the callbacks having delivered a head; the handler gets it
    // here and may still refuse.
    if (!t.head_done && !t.deliver_head())
      out = std::unexpected(HttpError{HttpErrorKind::Stopped, "stopped", true});
    else
      out = std::move(t.head);
  } else {
    HttpError e;
    e.head_received = t.head_done;
    e.code = static_cast<int>(rc);
    e.text = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    // Our own reasons come first, because libcurl reports them only as a generic abort or write
    // error.
    if (t.abort_reason) {
      e.kind = *t.abort_reason;
    } else if (t.stop_requested) {
      e.kind = HttpErrorKind::Stopped;
    } else if (rc == CURLE_OPERATION_TIMEDOUT && total.count() > 0 &&
               Clock::now() - t.start >= total) {
      // Only when the whole time is used up. With a total of 30 s and a connect limit of 5 s, a
      // failure after 5 s has the same libcurl code but becomes Connect.
      e.kind = HttpErrorKind::TotalTimeout;
    } else {
      e.kind = t.head_done ? HttpErrorKind::Body : HttpErrorKind::Connect;
    }
    out = std::unexpected(std::move(e));
  }

  // The handle goes back with its connection cache but without pointers
  // into this frame.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  // The handle must let go of the header list before it is freed.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  if (hdrs) curl_slist_free_all(hdrs);
  impl_->release(c);
  return out;
}

// Collects the body through stream. A body larger than max_body ends in a Stopped error, and on
// any error the part already read is dropped.
std::expected<HttpResponse, HttpError> HttpClient::fetch(const HttpRequest& req,
                                                         std::size_t max_body,
                                                         std::function<bool()> cancelled) const {
  HttpResponse r;
  HttpHandlers h;
  h.on_data = [&](const char* d, std::size_t n) {
    // A chunk that would pass the limit is refused whole: with a limit of 10 and 8 bytes held, 2
    // more fit but 3 stop the transfer.
    if (r.body.size() + n > max_body) return false;
    r.body.append(d, n);
    return true;
  };
  h.cancelled = std::move(cancelled);
  auto head = stream(req, h);
  if (!head) return std::unexpected(head.error());
  r.head = std::move(*head);
  return r;
}

}  // namespace sx
