// Test support: a loopback TCP proxy between an HTTP/1.1 client and a server that breaks
// exchanges on purpose.
//
// The proxy frames each request and answer (Content-Length bodies, as both sides here send) so
// that a fault hits one exchange, yet it only ever acts at connection level: it closes the client
// connection before forwarding a request, or forwards it and closes the client connection instead
// of passing the answer on, or holds either direction for a while. A client that reuses its
// connections simply reconnects after a cut.
//
// Every exchange goes upstream on a fresh connection that is closed after the answer, so the
// server's idle keep-alive timeout never races a forwarded request. An answer is read whole even
// when the client has gone meanwhile: the caller learns what the server handed out to a client
// that was no longer there.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vorna::testing {

class FaultProxy {
 public:
  enum class Action {
    Forward,
    Close,       // close the client connection; the server never sees the request
    LoseAnswer,  // forward, read the answer, then close the client connection instead
  };

  // One request and what became of it.
  struct Exchange {
    std::uint64_t conn = 0;  // the client connection, numbered from 1 in accept order
    std::string method;
    std::string target;  // the request target as sent (path and query)
    std::string body;
    int status = 0;                   // the server's answer; 0 when none came
    std::string answer;               // its body
    bool delivered = false;           // the answer was written to the client
    Action action = Action::Forward;  // what the plan for it said
  };

  struct Plan {
    Action action = Action::Forward;
    std::chrono::milliseconds holdRequest{0};  // before forwarding
    std::chrono::milliseconds holdAnswer{0};   // before passing the answer on
  };

  // Called on the connection's own thread; they may block (the exchange waits) but must not
  // call stop().
  struct Hooks {
    std::function<void(std::uint64_t conn)> onAccept;
    // A whole request arrived; nothing has been forwarded yet.
    std::function<Plan(const Exchange&)> onRequest;
    // The exchange is over (answered, cut, or the server could not be reached).
    std::function<void(const Exchange&)> onDone;
  };

  FaultProxy(int upstreamPort, Hooks hooks)
      : upstreamPort_(upstreamPort), hooks_(std::move(hooks)) {}
  ~FaultProxy() { stop(); }
  FaultProxy(const FaultProxy&) = delete;
  FaultProxy& operator=(const FaultProxy&) = delete;

  // Listens on 127.0.0.1 on a free port. An empty text on success, else what failed.
  std::string start() {
    if (::pipe2(stopPipe_, O_CLOEXEC) != 0) return "pipe: " + errnoText();
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0) return "socket: " + errnoText();
    int one = 1;
    ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr = loopback(0);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      return "bind: " + errnoText();
    }
    if (::listen(listenFd_, 128) != 0) return "listen: " + errnoText();
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
    return {};
  }

  int port() const { return port_; }

  // Ends every connection and waits for their threads. Idempotent.
  void stop() {
    {
      std::lock_guard lock(mu_);
      if (stopping_ || listenFd_ < 0) return;
      stopping_ = true;
      for (auto& c : conns_) {
        if (c->clientFd >= 0) ::shutdown(c->clientFd, SHUT_RDWR);
      }
    }
    changed_.notify_all();
    char b = 1;
    [[maybe_unused]] auto n = ::write(stopPipe_[1], &b, 1);
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::shared_ptr<Conn>> conns;
    {
      std::lock_guard lock(mu_);
      conns.swap(conns_);
    }
    for (auto& c : conns) {
      if (c->thread.joinable()) c->thread.join();
    }
    ::close(listenFd_);
    ::close(stopPipe_[0]);
    ::close(stopPipe_[1]);
  }

  // Once the client is gone (its process ended), waits until the proxy has read everything the
  // client sent: every connection it opened has been accepted, and each has ended, has passed its
  // request to onRequest, or waits for more with nothing left to read. The last covers a
  // connection that a child of the client inherited and keeps open. Returns false when the
  // timeout passed first.
  bool quiesce(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The accept queue is first in, first out: once a connection of our own is accepted, every
    // connection made before it has been too.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr = loopback(port_);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return false;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    const int ownPort = ntohs(addr.sin_port);
    std::unique_lock lock(mu_);
    std::uint64_t own = 0;
    bool ok = changed_.wait_until(lock, deadline, [&] {
      for (const auto& c : conns_) {
        if (c->peerPort == ownPort && c->state != State::Done) own = c->id;
      }
      return own != 0 || stopping_;
    });
    lock.unlock();
    ::close(fd);
    lock.lock();
    // A waiting connection with bytes to read wakes its thread, which tells when it is done.
    return ok && changed_.wait_until(lock, deadline, [&] {
      return stopping_ || std::none_of(conns_.begin(), conns_.end(), [&](const auto& c) {
               if (c->id >= own) return false;
               if (c->state == State::Working) return true;
               if (c->state != State::Waiting) return false;
               pollfd pfd{c->clientFd, POLLIN, 0};
               return ::poll(&pfd, 1, 0) != 0;
             });
    });
  }

  // Framing or socket trouble the proxy met, for the test to report.
  std::vector<std::string> errors() const {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  enum class State {
    Working,     // reading or framing a request, or deciding what to do with it
    Waiting,     // blocked until the client sends (the rest of) a request
    Forwarding,  // onRequest has seen the request
    Done,
  };
  struct Conn {
    std::uint64_t id = 0;
    int clientFd = -1;
    int peerPort = 0;
    State state = State::Working;  // guarded by mu_
    std::thread thread;
  };

  // The head of a message and how long its body is.
  struct Framing {
    std::string firstLine;
    std::size_t headLen = 0;
    std::size_t bodyLen = 0;
    bool untilClose = false;  // an answer without a length runs to the end of the connection
    bool closeAfter = false;  // "Connection: close"
  };
  enum class Parse { Incomplete, Whole, Bad };

  static sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }
  static std::string errnoText() { return std::string(std::strerror(errno)); }

  static std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
  }
  static std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  }

  // Frames the message at the start of buf. Chunked bodies are refused: neither side sends them.
  static Parse frame(std::string_view buf, bool isAnswer, Framing& f, std::string& why) {
    auto end = buf.find("\r\n\r\n");
    if (end == std::string_view::npos) return Parse::Incomplete;
    f = Framing{};
    f.headLen = end + 4;
    std::string_view head = buf.substr(0, end);
    auto eol = head.find("\r\n");
    f.firstLine = std::string(head.substr(0, eol));
    std::optional<std::size_t> length;
    while (eol != std::string_view::npos) {
      head.remove_prefix(eol + 2);
      eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      const std::string name = lower(trim(line.substr(0, colon)));
      const std::string value = lower(trim(line.substr(colon + 1)));
      if (name == "content-length") {
        std::size_t n = 0;
        for (char ch : value) {
          if (ch < '0' || ch > '9') {
            why = "bad Content-Length: " + value;
            return Parse::Bad;
          }
          n = n * 10 + static_cast<std::size_t>(ch - '0');
        }
        length = n;
      } else if (name == "transfer-encoding" && value != "identity") {
        why = "unsupported Transfer-Encoding: " + value;
        return Parse::Bad;
      } else if (name == "connection" && value.find("close") != std::string::npos) {
        f.closeAfter = true;
      }
    }
    if (length) {
      f.bodyLen = *length;
    } else if (isAnswer) {
      // 1xx, 204 and 304 answers have no body; any other without a length runs to the close.
      const bool noBody = f.firstLine.size() >= 12 &&
                          (f.firstLine[9] == '1' || f.firstLine.compare(9, 3, "204") == 0 ||
                           f.firstLine.compare(9, 3, "304") == 0);
      f.untilClose = !noBody;
    }
    if (f.untilClose || buf.size() >= f.headLen + f.bodyLen) return Parse::Whole;
    return Parse::Incomplete;
  }

  // Reads what fd has into buf, waiting for it; 0 at the end of the stream or on stop, -1 on an
  // error. With a connection, it is Waiting while blocked: the bytes are still in the socket
  // then, where quiesce() sees them.
  ssize_t readSome(int fd, std::string& buf, Conn* conn = nullptr) {
    while (true) {
      if (conn != nullptr) setState(*conn, State::Waiting);
      pollfd fds[2] = {{fd, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (conn != nullptr) setState(*conn, State::Working);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents != 0) return 0;
      char chunk[16384];
      ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got > 0) buf.append(chunk, static_cast<std::size_t>(got));
      return got;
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

  // Waits for d unless the proxy stops first.
  void hold(std::chrono::milliseconds d) {
    if (d <= std::chrono::milliseconds::zero()) return;
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, d, [&] { return stopping_; });
  }

  void setState(Conn& c, State s) {
    {
      std::lock_guard lock(mu_);
      c.state = s;
    }
    changed_.notify_all();
  }

  void error(std::string what) {
    std::lock_guard lock(mu_);
    errors_.push_back(std::move(what));
  }

  void acceptLoop() {
    while (true) {
      pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents != 0) return;
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
      if (fd < 0) continue;
      auto conn = std::make_shared<Conn>();
      conn->clientFd = fd;
      conn->peerPort = ntohs(peer.sin_port);
      std::vector<std::shared_ptr<Conn>> finished;
      {
        std::lock_guard lock(mu_);
        if (stopping_) {
          ::close(fd);
          return;
        }
        conn->id = ++nextConn_;
        // Threads of ended connections are joined here, so a long run does not pile them up.
        auto done = std::stable_partition(conns_.begin(), conns_.end(),
                                          [](const auto& c) { return c->state != State::Done; });
        finished.assign(std::make_move_iterator(done), std::make_move_iterator(conns_.end()));
        conns_.erase(done, conns_.end());
        conns_.push_back(conn);
        conn->thread = std::thread([this, conn] { serve(*conn); });
      }
      changed_.notify_all();
      for (auto& c : finished) c->thread.join();
    }
  }

  void serve(Conn& c) {
    if (hooks_.onAccept) hooks_.onAccept(c.id);
    std::string in;
    while (exchange(c, in)) {
    }
    {
      std::lock_guard lock(mu_);
      ::close(c.clientFd);
      c.clientFd = -1;
      c.state = State::Done;
    }
    changed_.notify_all();
  }

  // Serves one request of the connection; false when the connection is over.
  bool exchange(Conn& c, std::string& in) {
    setState(c, State::Working);
    Framing req;
    std::string why;
    while (true) {
      Parse p = frame(in, false, req, why);
      if (p == Parse::Bad) {
        error("request on connection " + std::to_string(c.id) + ": " + why);
        return false;
      }
      if (p == Parse::Whole) break;
      if (readSome(c.clientFd, in, &c) <= 0) {
        if (!in.empty()) error("client left in the middle of a request: " + in.substr(0, 80));
        return false;
      }
    }
    const std::string raw = in.substr(0, req.headLen + req.bodyLen);
    in.erase(0, raw.size());
    Exchange ex;
    ex.conn = c.id;
    auto sp1 = req.firstLine.find(' ');
    auto sp2 = req.firstLine.find(' ', sp1 + 1);
    ex.method = req.firstLine.substr(0, sp1);
    ex.target = req.firstLine.substr(sp1 + 1, sp2 - sp1 - 1);
    ex.body = raw.substr(req.headLen);
    Plan plan = hooks_.onRequest ? hooks_.onRequest(ex) : Plan{};
    ex.action = plan.action;
    setState(c, State::Forwarding);
    if (plan.action == Action::Close) {
      done(ex);
      return false;
    }
    hold(plan.holdRequest);
    std::string answerRaw;
    Framing ans;
    const bool answered = forward(raw, answerRaw, ans, ex);
    if (!answered || plan.action == Action::LoseAnswer) {
      done(ex);
      return false;
    }
    hold(plan.holdAnswer);
    ex.delivered = sendAll(c.clientFd, answerRaw);
    done(ex);
    return ex.delivered && !ans.closeAfter && !ans.untilClose && !req.closeAfter;
  }

  // Sends the request upstream on a connection of its own and reads the whole answer.
  bool forward(const std::string& raw, std::string& answerRaw, Framing& ans, Exchange& ex) {
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (up < 0) return false;
    sockaddr_in addr = loopback(upstreamPort_);
    bool ok =
        ::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && sendAll(up, raw);
    std::string why;
    while (ok) {
      Parse p = frame(answerRaw, true, ans, why);
      if (p == Parse::Bad) {
        error("answer to " + ex.method + " " + ex.target + ": " + why);
        ok = false;
        break;
      }
      if (p == Parse::Whole && !ans.untilClose) break;
      ssize_t n = readSome(up, answerRaw);
      if (n == 0 && p == Parse::Whole) break;  // a body that ran to the close
      if (n <= 0) ok = false;
    }
    ::close(up);
    if (!ok) return false;
    answerRaw.resize(
        std::min(answerRaw.size(), ans.untilClose ? answerRaw.size() : ans.headLen + ans.bodyLen));
    ex.status =
        std::atoi(ans.firstLine.substr(std::min<std::size_t>(9, ans.firstLine.size())).c_str());
    ex.answer = answerRaw.substr(ans.headLen);
    return true;
  }

  void done(const Exchange& ex) {
    if (hooks_.onDone) hooks_.onDone(ex);
  }

  const int upstreamPort_;
  const Hooks hooks_;
  int listenFd_ = -1;
  int port_ = 0;
  int stopPipe_[2] = {-1, -1};
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;                     // guarded by mu_
  std::uint64_t nextConn_ = 0;                // guarded by mu_
  std::vector<std::shared_ptr<Conn>> conns_;  // guarded by mu_
  std::vector<std::string> errors_;           // guarded by mu_
};

}  // namespace vorna::testing
