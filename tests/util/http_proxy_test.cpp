// Requests through an HTTPS proxy named in the environment: the proxy's
// answer to CONNECT must not be taken for the server's.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "util/http.hpp"
#include "util/process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The address stays at port 0, so the kernel picks a free one; getsockname reads it back after
// bind, and port receives it in host byte order. The caller owns the returned descriptor.
int listen_loopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd, 8);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// A CONNECT proxy for one tunnel at a time, to loopback targets only.
class ConnectProxy {
 public:
  // The socket is listening and port_ is set before the thread starts, so a client may connect at
  // once and wait in the backlog until run() polls.
  ConnectProxy() {
    lfd_ = listen_loopback(port_);
    th_ = std::thread([this] { run(); });
  }
  // The order matters: stop_ ends the poll loops, join waits for the thread, and only then is lfd_
  // closed, so run() never polls a closed descriptor.
  ~ConnectProxy() {
    stop_ = true;
    th_.join();
    ::close(lfd_);
  }
  int port() const { return port_; }
  int tunnels() const { return tunnels_; }

 private:
  void run() {
    while (!stop_) {
      pollfd p{lfd_, POLLIN, 0};
      // The 20 ms timeout exists so that stop_ is looked at again while no client comes.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) tunnel(c);
    }
  }
  // Runs on the accepting thread, so a second client waits until this tunnel ends. It owns c and
  // closes it on every return.
  void tunnel(int c) {
    std::string head;
    char buf[16384];
    // One recv may bring only part of the head; the blank line marks its end.
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return (void)::close(c);
      head.append(buf, static_cast<size_t>(n));
    }
    // "CONNECT 127.0.0.1:PORT HTTP/1.1"
    auto colon = head.find(':'), sp = head.find(' ', 8);
    int port = std::stoi(head.substr(colon + 1, sp - colon - 1));
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(s);
      return (void)::close(c);
    }
    // Counted before the 200 goes out, so the count is in place once the client sees the answer.
    ++tunnels_;
    // Proxy-Agent is the mark by which the test tells this head from the server's.
    std::string ok = "HTTP/1.1 200 Connection established\r\nProxy-Agent: loop\r\n\r\n";
    ::send(c, ok.data(), ok.size(), MSG_NOSIGNAL);
    pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
    while (!stop_) {
      if (::poll(p, 2, 20) <= 0) continue;
      bool ended = false;
      for (int k = 0; k < 2; ++k) {
        if (!p[k].revents) continue;
        ssize_t n = ::recv(p[k].fd, buf, sizeof buf, 0);
        // k is the side that has data and 1 - k its peer. A recv result of 0 or less
        // short-circuits, so a negative n never becomes a send size. Either side ending closes the
        // whole tunnel.
        if (n <= 0 || ::send(p[1 - k].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) < 0) ended = true;
      }
      if (ended) break;
    }
    ::close(s);
    ::close(c);
  }
  int lfd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> tunnels_{0};
  std::thread th_;
};

}  // namespace

TEST(Http, HttpsThroughAProxyFromTheEnvironment) {
  fs::path dir = fs::temp_directory_path() / ("sx-proxy-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto cert = (dir / "c.pem").string(), key = (dir / "k.pem").string();
  // The certificate signs itself and names the IP address, because the URL uses the address as its
  // host; the same file later serves as the client's CA.
  auto made = sx::run_process({"openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
                                           cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                                           "subjectAltName=IP:127.0.0.1"}},
                              {.timeout = 30s});
  ASSERT_TRUE(made.ok()) << made.err;

  // A TLS server on an ephemeral port; it says which one.
  std::atomic<int> port{0};
  auto server = sx::Child::spawn(
      {"openssl", {"s_server", "-accept", "127.0.0.1:0", "-cert", cert, "-key", key, "-www"}},
      [&](const std::string& line) {
        if (line.starts_with("ACCEPT ")) port = std::stoi(line.substr(line.rfind(':') + 1));
      },
      [](const std::string&) {});
  ASSERT_TRUE(server) << server.error();
  // Waits at most 500 x 10 ms, about 5 s, for the ACCEPT line to set port.
  for (int k = 0; k < 500 && port == 0; ++k) std::this_thread::sleep_for(10ms);
  ASSERT_NE(port, 0);

  ConnectProxy proxy;
  std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  ::setenv("https_proxy", proxy_url.c_str(), 1);
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  sx::HttpClientOptions o;
  o.ca_file = cert;
  auto client = sx::HttpClient::create(o);
  ASSERT_TRUE(client);
  sx::HttpRequest req;
  req.url = "https://127.0.0.1:" + std::to_string(port) + "/";
  req.total_timeout = 10s;
  // The result is only checked after the variable, the server and the folder are cleaned up, since
  // a failed ASSERT leaves the test at once.
  auto r = client->fetch(req);
  ::unsetenv("https_proxy");
  (*server)->kill_and_wait();
  fs::remove_all(dir);

  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(proxy.tunnels(), 1);
  // The proxy's own answer is also a 200, so this proves little alone; the missing Proxy-Agent and
  // the page body show that the head is the server's.
  EXPECT_EQ(r->head.status, 200);
  EXPECT_EQ(r->head.header("Proxy-Agent"), nullptr);
  EXPECT_NE(r->body.find("<HTML>"), std::string::npos) << r->body.substr(0, 200);
}
