// Test support: a forward-proxy stand-in on loopback.
//
// It records the head of every request it gets. A request in absolute form ("GET
// http://host/path HTTP/1.1") it answers itself: 200 with the body "via proxy". CONNECT opens a
// tunnel to one loopback port given at construction, whatever host the request names, so a
// client can reach a loopback TLS server under a name that only the proxy knows.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorna::testing {

class ForwardProxy {
 public:
  struct Seen {
    std::string requestLine;
    std::string proxyAuthorization;  // the header's value, "" when absent
  };

  // tunnelPort: where CONNECT leads (on 127.0.0.1); 0 refuses CONNECT with 502.
  explicit ForwardProxy(int tunnelPort = 0) : tunnelPort_(tunnelPort) {}
  ~ForwardProxy() { stop(); }
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  // Listens on a free port of 127.0.0.1. An empty text on success, else what failed.
  std::string start() {
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) return "pipe: " + errnoText();
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return "socket: " + errnoText();
    sockaddr_in addr = loopback(0);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return "bind: " + errnoText();
    }
    if (::listen(listenFd_, 64) != 0) return "listen: " + errnoText();
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
    return {};
  }

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Every request head so far, in arrival order. A request is recorded before it is answered.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

  // Ends every connection and waits for their threads. Idempotent.
  void stop() {
    if (listenFd_ < 0 || stopped_) return;
    stopped_ = true;
    char b = 1;
    [[maybe_unused]] auto n = ::write(stopPipe_[1], &b, 1);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    ::close(listenFd_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
  }

 private:
  static constexpr std::size_t kMaxHead = 64 * 1024;

  static sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }
  static std::string errnoText() { return std::string(std::strerror(errno)); }

  // Waits until fd is readable; false when the stand-in stops first.
  bool waitReadable(int fd) const {
    while (true) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      return n > 0 && fds[1].revents == 0;
    }
  }

  static bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Appends what fd has to buf; false at the end of the stream, on an error or on stop.
  bool readSome(int fd, std::string& buf) const {
    if (!waitReadable(fd)) return false;
    char chunk[16384];
    ssize_t got;
    do {
      got = ::recv(fd, chunk, sizeof chunk, 0);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  // The value of a header in a request head, matched without regard to case; "" when absent.
  static std::string headerValue(std::string_view head, std::string_view name) {
    std::size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos && pos + 2 < head.size()) {
      const std::size_t start = pos + 2;
      const std::size_t end = head.find("\r\n", start);
      std::string_view line = head.substr(start, end == std::string_view::npos ? end : end - start);
      auto colon = line.find(':');
      if (colon == name.size() && strncasecmp(line.data(), name.data(), name.size()) == 0) {
        std::string_view v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
        return std::string(v);
      }
      pos = end;
    }
    return "";
  }

  void acceptLoop() {
    while (waitReadable(listenFd_)) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mu_);
      threads_.emplace_back([this, fd] {
        serve(fd);
        ::close(fd);
      });
    }
  }

  void serve(int fd) {
    std::string in;
    std::size_t headEnd;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      if (in.size() > kMaxHead || !readSome(fd, in)) return;
    }
    const std::string head = in.substr(0, headEnd);
    in.erase(0, headEnd + 4);
    const std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard lock(mu_);
      seen_.push_back({line, headerValue(head, "Proxy-Authorization")});
    }
    if (line.starts_with("CONNECT ")) {
      tunnel(fd);
      return;
    }
    // Read the body, so that closing after the answer cannot reset the connection early.
    const std::size_t length =
        std::strtoul(headerValue(head, "Content-Length").c_str(), nullptr, 10);
    while (in.size() < length) {
      if (!readSome(fd, in)) return;
    }
    sendAll(fd,
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n"
            "Connection: close\r\n\r\nvia proxy");
  }

  void tunnel(int client) {
    int up = -1;
    if (tunnelPort_ != 0) {
      up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr = loopback(tunnelPort_);
      if (up >= 0 && ::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(up);
        up = -1;
      }
    }
    if (up < 0) {
      sendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    if (sendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n")) {
      char chunk[16384];
      while (true) {
        pollfd fds[3] = {{client, POLLIN, 0}, {up, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
        int n = ::poll(fds, 3, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || fds[2].revents != 0) break;
        const int from = fds[0].revents != 0 ? client : up;
        const int to = from == client ? up : client;
        ssize_t got = ::recv(from, chunk, sizeof chunk, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || !sendAll(to, std::string_view(chunk, static_cast<std::size_t>(got)))) {
          break;
        }
      }
    }
    ::close(up);
  }

  const int tunnelPort_;
  int port_ = 0;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  bool stopped_ = false;
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> threads_;  // guarded by mu_
  std::vector<Seen> seen_;            // guarded by mu_
};

}  // namespace vorna::testing
