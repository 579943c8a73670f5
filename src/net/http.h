// HTTP client on libcurl: one request in, status and body out, or an error naming the request.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vorna::net {

struct Request {
  std::string method{};  // as sent; empty means "GET"
  std::string url{};     // http or https only
  std::vector<std::pair<std::string, std::string>> headers{};
  std::optional<std::string> body{};
  // Limit for the whole exchange, reading the body included; 0 means none.
  std::chrono::milliseconds timeout{0};
  // Read at most this many bytes of the response body and stop there without error (the
  // response says `truncated`); 0 = no limit.
  std::size_t maxBody = 0;
};

struct Response {
  long status = 0;
  std::string body{};
  bool truncated = false;  // the body had more than maxBody bytes; the rest was not read
};

// The error that marks a request that cannot be made at all (bad URL, unsupported scheme,
// malformed method or header). Transport failures never carry it.
const base::Error& errInvalidRequest();
bool isRequestError(const base::Error& err);

// The cause of a transfer that libcurl itself ended as taking too long (the connection not made
// within its own limit). The request's time limits end it first as said at Client.
const base::Error& errTimeout();

// How a client keeps connections between requests.
struct ClientOptions {
  std::size_t maxIdle = 0;         // idle connections kept in all; 0 keeps none
  std::size_t maxIdlePerHost = 0;  // idle connections kept per scheme, host and port
  std::chrono::seconds idleTimeout{90};
  std::chrono::milliseconds timeout{0};  // overall limit for every request; 0 means none
};

// Sends requests. Thread-safe: any number of threads may call Do at once.
//
// Errors read like `Get "http://host/path": cause`: the method with only its first letter upper
// case, the URL quoted (a password in it shown as "***"), then the cause. A context that ends
// first gives the cause errCanceled() or errDeadlineExceeded(), as does a passed time limit.
// A status of any value is a response, not an error.
//
// Redirects (301, 302, 303, 307, 308) are followed within the request's origin only, at most
// 10: one to another scheme, host or port is the error `redirect to another origin "<target>"
// refused`. 301 and 302 turn a POST into a GET and 303 anything but GET and HEAD; the body goes
// only with 307 and 308 (and with 301 and 302 of methods other than POST).
//
// The proxy comes from the environment as proxyFor (net/proxy.h) decides: HTTP(S)_PROXY,
// ALL_PROXY and NO_PROXY in either case; loopback hosts are always reached directly. A
// transport failure on the way through a proxy names it: `Get "url": proxy "http://p:3128": ...`.
//
// TLS peers are checked against the system store, or against SSL_CERT_FILE and SSL_CERT_DIR in
// its place when either is set; a TLS failure says "TLS:" and names the host.
class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The agent's one client for middleware requests: no overall limit, at most 8 idle
  // connections and 2 per host, idle connections dropped after 90 s.
  static std::shared_ptr<Client> shared();
  // A new client with default settings; it keeps no connections between requests.
  static std::shared_ptr<Client> plain();
  // A new client whose every request is bounded by `overall`.
  static std::shared_ptr<Client> withTimeout(std::chrono::milliseconds overall);

  // Sends req and reads the reply body (up to req.maxBody). The exchange ends early when ctx
  // ends, at ctx's deadline, at req.timeout or at the client's overall limit.
  base::Result<Response> Do(const base::Context& ctx, const Request& req);

  // Idle connections currently kept for reuse.
  std::size_t idleConnections() const;

 private:
  base::Result<Response> send(const base::Context& ctx, const Request& req);

  struct Conn;
  struct Pool;
  struct Exchange;
  ClientOptions options_;
  std::unique_ptr<Pool> pool_;
};

}  // namespace vorna::net
