#pragma once
// A small layer over libcurl shared by everything that talks HTTP: downloads,
// API look-ups, release checks, providers. Bodies stream through callbacks on
// the calling thread; waits are bounded by the time-outs set per client and
// per request, and a request can be stopped from outside through `cancelled`.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sx {

// Header lines in the order they were sent or received.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The first header of that name (ASCII case-insensitive), or null.
const std::string* find_header(const HttpHeaders& h, std::string_view name);

// An address as libcurl reads it: the scheme in lower case, the host it
// connects to (an IPv6 address in brackets), and whether a user name or
// password rides in front of the host.
struct UrlParts {
  std::string scheme;
  std::string host;
  bool has_userinfo = false;
};
// Nothing when libcurl does not take the text as an address with a scheme.
std::optional<UrlParts> parse_url(std::string_view url);
// scheme://host:port of a URL, lower-cased, with the scheme's default port:
// two spellings of one server give the same text. The error is the URL
// parser's text.
std::expected<std::string, std::string> url_origin(const std::string& url);
// The server an http or https address reaches, written one way for all its
// spellings: scheme and host in lower case, the host percent-decoded and
// without trailing dots, the port always written. Nothing for another
// scheme, an address with a user name or password in front of the host, or
// text libcurl does not take as an address.
std::optional<std::string> server_origin(const std::string& url);

// Initialises libcurl for the process; called by HttpClient::create, and safe
// to call again from any thread.
void http_global_init();

// Resolve `host` at `port` to `address` instead of asking DNS.
struct HttpPin {
  std::string host;
  std::string address;  // IPv4 dotted or IPv6 text (no brackets needed)
  unsigned port = 443;
};

struct HttpClientOptions {
  std::string user_agent = "Sarvenix/0.1";
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds total_timeout{0};  // 0: no overall limit
  bool follow_redirects = true;
  long max_redirects = 10;
  std::vector<HttpPin> pins;
  // Receive buffer, i.e. the largest piece handed to `on_data`; 0 keeps
  // libcurl's default.
  long receive_buffer = 0;
  // Ignore the system's proxy settings (for the program's own loopback
  // servers).
  bool no_proxy = false;
  // A file of trusted certificates in place of the system's; empty: the
  // system's.
  std::string ca_file;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;  // sent with POST/PUT/PATCH
  // Longest wait for the response head, counted from the start; 0: none.
  std::chrono::milliseconds head_timeout{0};
  // Longest gap between body bytes once the head is in; 0: none.
  std::chrono::milliseconds idle_timeout{0};
  // Overrides the client's overall limit when non-zero.
  std::chrono::milliseconds total_timeout{0};
};

struct HttpResponseHead {
  long status = 0;
  HttpHeaders headers;  // of the final response (after redirects)
  // The body length when the response states it exactly: a Content-Length
  // on a body without content or transfer coding.
  std::optional<std::uint64_t> content_length;
  std::string effective_url;
  const std::string* header(std::string_view name) const { return find_header(headers, name); }
};

enum class HttpErrorKind {
  Connect,       // no response: resolve, connect, TLS, or the request failed
  HeadTimeout,   // no response head within head_timeout
  IdleTimeout,   // the body stalled longer than idle_timeout
  TotalTimeout,  // the overall limit ran out
  Cancelled,     // `cancelled` answered true
  Stopped,       // on_head or on_data asked to stop
  Body,          // the body broke off after the head arrived
};

struct HttpError {
  HttpErrorKind kind = HttpErrorKind::Connect;
  std::string text;            // libcurl's description
  bool head_received = false;  // the head reached on_head before the failure
  int code = 0;                // libcurl's result code; 0 when the failure is not libcurl's
};

// A libcurl result in the user's words: our own text for the usual causes
// (an unknown host, a refused connection, a time-out, a broken connection,
// TLS), and for any other the code with libcurl's description as the detail.
std::string curl_failure_text(int code, std::string_view library_text);

// A failed request in the user's words: the kinds this client tells apart
// (time-outs, cancel), else what curl_failure_text says about its code.
std::string http_error_text(const HttpError& e);

struct HttpHandlers {
  // Called once with the final head; false stops the transfer (Stopped).
  std::function<bool(const HttpResponseHead&)> on_head;
  // Called for each piece of the body; false stops the transfer (Stopped).
  std::function<bool(const char* data, std::size_t n)> on_data;
  // Polled while the request runs (at least about once a second); true
  // aborts it (Cancelled).
  std::function<bool()> cancelled;
};

struct HttpResponse {
  HttpResponseHead head;
  std::string body;
};

// A client: fixed options plus a pool of libcurl handles, so successive
// requests reuse connections. Copies share the pool; requests may run on
// several threads at once.
class HttpClient {
 public:
  static std::expected<HttpClient, std::string> create(HttpClientOptions opt = {});

  // Runs one request, streaming the body to the handlers. Success means the
  // whole body arrived; the head is returned.
  std::expected<HttpResponseHead, HttpError> stream(const HttpRequest& req,
                                                    HttpHandlers& handlers) const;

  // Runs one request and keeps the body; a body longer than `max_body`
  // stops the transfer (Stopped).
  std::expected<HttpResponse, HttpError> fetch(const HttpRequest& req,
                                               std::size_t max_body = 64u << 20,
                                               std::function<bool()> cancelled = {}) const;

  const HttpClientOptions& options() const;

  struct Impl;

 private:
  explicit HttpClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The CURLOPT_RESOLVE entry of a pin: "host:port:address" (IPv6 bracketed).
std::string resolve_entry(const HttpPin& pin);

}  // namespace sx
