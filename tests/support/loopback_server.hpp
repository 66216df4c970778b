#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for the downloader's tests and
// benchmark. It writes raw bytes, so a test can answer exactly as a broken or
// hostile server would: ignore Range, stall, drop the connection mid-body,
// send odd Content-Range values. (cpp-httplib rewrites ranged answers on its
// own, which hides exactly these cases.)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace sx::test {

struct LoopRequest {
  std::string method, target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // as far as a Content-Length announced it
  std::optional<std::string> header(std::string_view name) const {
    for (auto& [k, v] : headers) {
      if (k.size() != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < k.size() && same; ++i) same = std::tolower(k[i]) == std::tolower(name[i]);
      if (same) return v;
    }
    return std::nullopt;
  }
};

// One client connection, as a handler sees it.
class LoopConn {
 public:
  LoopConn(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
  // Sends everything; false once the peer is gone or the server stops.
  bool send(std::string_view d) {
    while (!d.empty()) {
      if (stopping_) return false;
      ssize_t n = ::send(fd_, d.data(), d.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      d.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Waits, waking early when the server stops.
  void pause(std::chrono::milliseconds ms) {
    auto until = std::chrono::steady_clock::now() + ms;
    while (!stopping_ && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Ends the connection after this response (no keep-alive).
  void close_after() { close_ = true; }
  bool closing() const { return close_; }
  bool stopping() const { return stopping_; }

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
  bool close_ = false;
};

class LoopbackServer {
 public:
  using Handler = std::function<void(const LoopRequest&, LoopConn&)>;

  // Listens on `address` (any 127.x.y.z works on Linux) at `port`, 0 for an
  // ephemeral one; `bound()` tells whether a fixed port was free.
  explicit LoopbackServer(Handler h, std::string address = "127.0.0.1", int port = 0)
      : handler_(std::move(h)), address_(std::move(address)) {
    lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, address_.c_str(), &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bound_ = ::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::listen(lfd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~LoopbackServer() { stop(); }

  void stop() {
    if (stopping_.exchange(true)) return;
    if (acceptor_.joinable()) acceptor_.join();
    ::close(lfd_);
    std::list<Worker> ws;
    {
      std::lock_guard lk(mu_);
      for (auto& w : workers_) ::shutdown(w.fd, SHUT_RDWR);
      ws.swap(workers_);
    }
    for (auto& w : ws)
      if (w.th.joinable()) w.th.join();
  }

  int port() const { return port_; }
  bool bound() const { return bound_; }
  std::string url(const std::string& path) const {
    return "http://" + address_ + ":" + std::to_string(port_) + path;
  }
  std::vector<LoopRequest> requests() {
    std::lock_guard lk(mu_);
    return log_;
  }
  void clear_requests() {
    std::lock_guard lk(mu_);
    log_.clear();
  }
  // Connections taken, whether or not a request came over them.
  int accepted() const { return accepted_; }
  // The most requests that were being answered at the same moment.
  int peak_concurrency() const { return peak_; }
  void reset_peak() { peak_ = busy_.load(); }

 private:
  struct Worker {
    int fd;
    std::thread th;
  };

  void accept_loop() {
    while (!stopping_) {
      pollfd p{lfd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::lock_guard lk(mu_);
      workers_.push_back(Worker{fd, {}});
      workers_.back().th = std::thread([this, fd] { serve(fd); });
    }
  }

  // Reads one request head; nothing when the peer closed or the server stops.
  std::optional<LoopRequest> read_request(int fd, std::string& buf) {
    for (;;) {
      auto end = buf.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::string head = buf.substr(0, end);
        buf.erase(0, end + 4);
        LoopRequest r;
        size_t pos = head.find("\r\n");
        std::string first = head.substr(0, pos);
        auto s1 = first.find(' '), s2 = first.rfind(' ');
        r.method = first.substr(0, s1);
        r.target = first.substr(s1 + 1, s2 - s1 - 1);
        while (pos != std::string::npos && pos < head.size()) {
          size_t next = head.find("\r\n", pos + 2);
          std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
          auto c = line.find(':');
          if (c != std::string::npos) {
            std::string v = line.substr(c + 1);
            while (!v.empty() && v.front() == ' ') v.erase(0, 1);
            r.headers.emplace_back(line.substr(0, c), v);
          }
          pos = next;
        }
        return r;
      }
      pollfd p{fd, POLLIN, 0};
      int pr = ::poll(&p, 1, 20);
      if (stopping_) return std::nullopt;
      if (pr <= 0) continue;
      char tmp[4096];
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return std::nullopt;
      buf.append(tmp, static_cast<size_t>(n));
    }
  }

  // Reads the request body a Content-Length announces; false when the peer
  // went away first.
  bool read_body(int fd, std::string& buf, LoopRequest& r) {
    auto cl = r.header("Content-Length");
    if (!cl) return true;
    size_t want = std::stoul(*cl);
    while (buf.size() < want) {
      pollfd p{fd, POLLIN, 0};
      int pr = ::poll(&p, 1, 20);
      if (stopping_) return false;
      if (pr <= 0) continue;
      char tmp[65536];
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
    }
    r.body = buf.substr(0, want);
    buf.erase(0, want);
    return true;
  }

  void serve(int fd) {
    std::string buf;
    LoopConn conn(fd, stopping_);
    while (!stopping_) {
      auto req = read_request(fd, buf);
      if (!req) break;
      if (!read_body(fd, buf, *req)) break;
      {
        std::lock_guard lk(mu_);
        log_.push_back(*req);
      }
      int now = ++busy_;
      for (int p = peak_; now > p && !peak_.compare_exchange_weak(p, now);) {
      }
      handler_(*req, conn);
      --busy_;
      if (conn.closing()) break;
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
  }

  Handler handler_;
  std::string address_;
  bool bound_ = false;
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> busy_{0}, peak_{0}, accepted_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::list<Worker> workers_;
  std::vector<LoopRequest> log_;
};

// How serve_blob answers one request.
struct BlobAnswer {
  bool honor_range = true;     // false: a full 200 whatever the Range says
  std::string etag;            // sent when not empty
  std::string content_type = "application/octet-stream";
  // Close the connection after this many body bytes of this answer.
  std::uint64_t drop_after = UINT64_MAX;
  // Stop sending for `stall` after `stall_after` body bytes.
  std::uint64_t stall_after = UINT64_MAX;
  std::chrono::milliseconds stall{0};
  // Bytes per second; 0 = as fast as possible.
  std::uint64_t rate = 0;
  std::size_t piece = 256 << 10;  // bytes per send
  bool length = true;             // false: no Content-Length, body ends with the connection
  // The total a 206 states in its Content-Range; the data's size when unset.
  std::optional<std::uint64_t> stated_total;
};

// "bytes=N-" or "bytes=N-M" of a Range header.
inline std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> parse_range(
    const LoopRequest& r) {
  auto h = r.header("Range");
  if (!h || h->rfind("bytes=", 0) != 0) return std::nullopt;
  std::string v = h->substr(6);
  auto dash = v.find('-');
  if (dash == std::string::npos) return std::nullopt;
  std::uint64_t a = std::stoull(v.substr(0, dash));
  std::optional<std::uint64_t> b;
  if (dash + 1 < v.size()) b = std::stoull(v.substr(dash + 1));
  return std::make_pair(a, b);
}

// Answers with the data, honouring a Range unless told otherwise.
inline void serve_blob(const LoopRequest& req, LoopConn& c, std::string_view data,
                       const BlobAnswer& a = {}) {
  std::uint64_t size = data.size(), from = 0, to = size;
  std::string status = "200 OK";
  std::string extra;
  if (auto r = parse_range(req); r && a.honor_range) {
    if (r->first >= size) {
      std::string h = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" +
                      std::to_string(size) + "\r\nContent-Length: 0\r\n";
      if (!a.etag.empty()) h += "ETag: " + a.etag + "\r\n";
      c.send(h + "\r\n");
      return;
    }
    from = r->first;
    if (r->second) to = std::min<std::uint64_t>(*r->second + 1, size);
    status = "206 Partial Content";
    extra = "Content-Range: bytes " + std::to_string(from) + "-" + std::to_string(to - 1) + "/" +
            std::to_string(a.stated_total.value_or(size)) + "\r\n";
  }
  std::string h = "HTTP/1.1 " + status + "\r\n" + extra;
  if (a.length) h += "Content-Length: " + std::to_string(to - from) + "\r\n";
  else c.close_after();
  if (!a.content_type.empty()) h += "Content-Type: " + a.content_type + "\r\n";
  if (!a.etag.empty()) h += "ETag: " + a.etag + "\r\n";
  if (!c.send(h + "\r\n")) return;
  std::uint64_t sent = 0;
  auto t0 = std::chrono::steady_clock::now();
  bool stalled = false;
  while (from < to) {
    std::uint64_t n = std::min<std::uint64_t>(a.piece, to - from);
    if (a.drop_after != UINT64_MAX) {
      if (sent >= a.drop_after) {
        c.close_after();
        return;
      }
      n = std::min(n, a.drop_after - sent);
    }
    if (!stalled && a.stall_after != UINT64_MAX) {
      if (sent >= a.stall_after) {
        stalled = true;
        c.pause(a.stall);
      } else {
        n = std::min(n, a.stall_after - sent);
      }
    }
    if (a.rate) {
      auto due = t0 + std::chrono::microseconds(sent * 1000000 / a.rate);
      auto now = std::chrono::steady_clock::now();
      if (due > now) c.pause(std::chrono::duration_cast<std::chrono::milliseconds>(due - now));
    }
    if (!c.send(data.substr(from, n))) return;
    from += n;
    sent += n;
  }
  if (a.drop_after != UINT64_MAX && sent >= a.drop_after && from < to) c.close_after();
}

// A complete answer with a status, extra header lines and a body.
inline void serve_status(LoopConn& c, int status, const std::string& body = "",
                         const std::string& headers = "") {
  c.send("HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + headers + "\r\n" + body);
}

}  // namespace sx::test
