#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <string_view>

#include "base/credentials.h"
#include "base/format.h"
#include "base/strings.h"
#include "net/proxy.h"
#include "platform/platform.h"

namespace vorna::net {

using base::Clock;
using base::Error;
using base::redactURL;

namespace {

constexpr long kMaxRedirects = 10;
constexpr int kMaxPollMillis = 1000;        // a safety net; cancellation wakes the poll at once
constexpr std::size_t kMaxQuotedURL = 200;  // bytes of a URL from outside that an error quotes

const Error& globalInitError() {
  // curl_global_init is not safe to race with other curl calls; a function-local static runs
  // it exactly once before the first client does anything.
  static const Error* err = [] {
    CURLcode rc = curl_global_init(CURL_GLOBAL_ALL);
    return rc == CURLE_OK ? nullptr : new Error(curl_easy_strerror(rc));
  }();
  static const Error none;
  return err ? *err : none;
}

// The operation name of error texts: "GET" reads "Get".
std::string opName(std::string_view method) {
  if (method.empty()) return "Get";
  std::string op = base::asciiLower(method);
  op[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(op[0])));
  return op;
}

// The scheme before the first ':', lower-cased, or "" when the text does not start with one.
std::string schemeOf(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(url[i]);
    if (std::isalpha(c)) continue;
    if (i > 0 && (std::isdigit(c) || c == '+' || c == '-' || c == '.')) continue;
    if (c == ':' && i > 0) return base::asciiLower(url.substr(0, i));
    return "";
  }
  return "";
}

bool isTokenChar(unsigned char c) {
  return std::isalnum(c) ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
}

bool isFieldValue(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    unsigned char c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

bool sameHeaderName(std::string_view a, std::string_view b) {
  return base::asciiLower(a) == base::asciiLower(b);
}

// "Get \"url\": why"; the cause keeps its identity for `is`.
Error requestFailure(std::string_view op, std::string_view url, const Error& cause) {
  return base::wrap(std::string(op) + " " + base::quote(redactURL(url)), cause);
}

Error invalidRequest(std::string_view op, std::string_view url, std::string why) {
  return requestFailure(op, url, Error::withCause(std::move(why), errInvalidRequest()));
}

// A transport failure as the error text tells it: TLS failures say so and name the host, the
// rest keep libcurl's words.
std::string transportReason(CURLcode rc, std::string_view host, std::string_view why) {
  const std::string h(host);
  switch (rc) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return "TLS: certificate verify failed for host " + h + ": " + std::string(why);
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
      return "TLS: cannot load the trusted certificates for host " + h + ": " + std::string(why);
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_SHUTDOWN_FAILED:
      return "TLS: handshake with host " + h + " failed: " + std::string(why);
    default:
      return std::string(why);
  }
}

// The certificates to trust in place of the system store, named the way OpenSSL's tools and Go
// programs read them on Linux: SSL_CERT_FILE (a PEM bundle) and SSL_CERT_DIR (directories of
// hashed certificate names, separated by ':'). Either one alone is all that is trusted; with
// neither, libcurl's default store is used. Only libcurl options are involved, so this holds
// for every TLS library libcurl is built with; with Schannel on Windows the default store is the
// Windows certificate store, and SSL_CERT_DIR, which Schannel has no notion of, is ignored (a
// Windows host may have it set for other programs).
struct Trust {
  std::string file{};
  std::string dir{};

  static Trust fromEnv() {
    return {.file = platform::getEnv("SSL_CERT_FILE"), .dir = platform::getEnv("SSL_CERT_DIR")};
  }

  // Sets the trust options of e (and of an HTTPS proxy) when the environment names any.
  std::optional<std::string> apply(CURL* e) const {
    if (file.empty() && dir.empty()) return std::nullopt;
    const char* f = file.empty() ? nullptr : file.c_str();
    const char* d = dir.empty() ? nullptr : dir.c_str();
    for (CURLoption opt : {CURLOPT_CAINFO, CURLOPT_PROXY_CAINFO}) {
      if (CURLcode rc = curl_easy_setopt(e, opt, f); rc != CURLE_OK) return curl_easy_strerror(rc);
    }
    for (CURLoption opt : {CURLOPT_CAPATH, CURLOPT_PROXY_CAPATH}) {
      CURLcode rc = curl_easy_setopt(e, opt, d);
      if (rc == CURLE_NOT_BUILT_IN) continue;
      if (rc != CURLE_OK) return curl_easy_strerror(rc);
    }
    return std::nullopt;
  }
};

// What a redirect answer asks for: its status and, for those followed, the next method and
// whether the body goes along. 301 and 302 turn a POST into a GET, 303 turns everything but GET
// and HEAD into a GET; 307 and 308 repeat the request as it was. Other 3xx answers are
// responses.
struct RedirectRule {
  bool follow = false;
  std::string method{};
  bool keepBody = false;
};

RedirectRule redirectRule(long status, const std::string& method, bool hasBody) {
  switch (status) {
    case 301:
    case 302:
      if (method == "POST") return {.follow = true, .method = "GET", .keepBody = false};
      return {.follow = true, .method = method, .keepBody = hasBody};
    case 303:
      if (method == "GET" || method == "HEAD") {
        return {.follow = true, .method = method, .keepBody = false};
      }
      return {.follow = true, .method = "GET", .keepBody = false};
    case 307:
    case 308:
      return {.follow = true, .method = method, .keepBody = hasBody};
    default:
      return {};
  }
}

struct CurlUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::string urlPart(CURLU* u, CURLUPart part, unsigned int flags = 0) {
  char* p = nullptr;
  if (curl_url_get(u, part, &p, flags) != CURLUE_OK || p == nullptr) return "";
  std::string s(p);
  curl_free(p);
  return s;
}

// scheme://host:port of a parsed URL, the port filled in from the scheme when the URL has none.
std::string originOf(CURLU* u) {
  return base::asciiLower(urlPart(u, CURLUPART_SCHEME)) + "://" +
         base::asciiLower(urlPart(u, CURLUPART_HOST)) + ":" +
         urlPart(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
}

// Where the body goes; a full buffer stops the transfer, which Do then reports as success.
struct Sink {
  std::string body;
  std::size_t max = 0;
  bool truncated = false;
  bool outOfMemory = false;
};

size_t onWrite(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * count;
  try {
    if (sink->max != 0) {
      size_t room = sink->max - sink->body.size();
      if (len > room) {
        sink->body.append(data, room);
        sink->truncated = true;
        return 0;  // anything but len ends the transfer
      }
    }
    sink->body.append(data, len);
    return len;
  } catch (...) {
    sink->outOfMemory = true;
    return 0;
  }
}

// Every socket of the client is kept from the programs that jobs start, so that none of them can
// talk to the middleware over the agent's own connection.
int onSocket(void*, curl_socket_t fd, curlsocktype) {
  (void)platform::keepFromChildren(static_cast<std::intptr_t>(fd));
  return CURL_SOCKOPT_OK;
}

}  // namespace

const Error& errInvalidRequest() {
  static const Error e = Error::sentinel("invalid request");
  return e;
}

bool isRequestError(const Error& err) {
  return base::is(err, errInvalidRequest());
}

const Error& errTimeout() {
  static const Error e = Error::sentinel("timeout");
  return e;
}

// One multi handle with its one easy handle. The multi handle owns the connection cache, so a
// pooled Conn carries its idle connection with it; a Conn is used by one request at a time.
struct Client::Conn {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string key;  // scheme://host:port of the last request
  Clock::time_point idleSince{};

  Conn() : multi(curl_multi_init()), easy(curl_easy_init()) {
    if (multi) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Conn() {
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
};

// Connections close outside the lock, so that closing one (socket and TLS shutdown) never holds
// up other requests.
struct Client::Pool {
  mutable std::mutex mu;
  std::vector<std::unique_ptr<Conn>> idle;  // guarded by mu; oldest first

  // The newest idle connection to key, or null. Drops those idle for idleTimeout or longer.
  std::unique_ptr<Conn> take(const std::string& key, Clock::time_point now,
                             std::chrono::seconds idleTimeout) {
    std::unique_ptr<Conn> conn;
    std::vector<std::unique_ptr<Conn>> expired;
    {
      std::lock_guard lock(mu);
      for (auto it = idle.begin(); it != idle.end();) {
        if (now - (*it)->idleSince >= idleTimeout) {
          expired.push_back(std::move(*it));
          it = idle.erase(it);
        } else {
          ++it;
        }
      }
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if ((*it)->key == key) {
          conn = std::move(*it);
          idle.erase(std::next(it).base());
          break;
        }
      }
    }
    return conn;
  }

  // Keeps conn for reuse within the limits of options, pushing out the oldest when the total is
  // reached; a host at its own limit pushes out nothing and conn closes instead.
  void keep(std::unique_ptr<Conn> conn, const ClientOptions& options) {
    if (options.maxIdle == 0 || options.maxIdlePerHost == 0) return;
    std::unique_ptr<Conn> evicted;
    {
      std::lock_guard lock(mu);
      auto sameHost = std::count_if(idle.begin(), idle.end(),
                                    [&](const auto& c) { return c->key == conn->key; });
      if (static_cast<std::size_t>(sameHost) < options.maxIdlePerHost) {
        if (idle.size() >= options.maxIdle) {
          evicted = std::move(idle.front());
          idle.erase(idle.begin());
        }
        conn->idleSince = Clock::now();
        idle.push_back(std::move(conn));
      }
    }
  }
};

Client::Client(ClientOptions options) : options_(options), pool_(std::make_unique<Pool>()) {
  (void)globalInitError();
}

Client::~Client() = default;

std::shared_ptr<Client> Client::shared() {
  static const std::shared_ptr<Client> c = std::make_shared<Client>(ClientOptions{
      .maxIdle = 8, .maxIdlePerHost = 2, .idleTimeout = std::chrono::seconds(90), .timeout = {}});
  return c;
}

std::shared_ptr<Client> Client::plain() {
  return std::make_shared<Client>();
}

std::shared_ptr<Client> Client::withTimeout(std::chrono::milliseconds overall) {
  return std::make_shared<Client>(ClientOptions{.timeout = overall});
}

std::size_t Client::idleConnections() const {
  std::lock_guard lock(pool_->mu);
  return pool_->idle.size();
}

base::Result<Response> Client::Do(const base::Context& ctx, const Request& req) {
  try {
    return send(ctx, req);
  } catch (const std::exception& e) {
    // Only allocation can throw here; it must not cross the module boundary.
    return base::fail(requestFailure(opName(req.method), req.url, Error(e.what())));
  }
}

// One request on its way. `send` runs the steps in order; the first three either move the
// exchange on or return the error that ends it, already naming the request. A redirect that
// stays at the request's origin repeats configure and transfer for the next hop.
struct Client::Exchange {
  Client& client;
  const base::Context& ctx;
  const Request& req;

  // Made by prepare.
  std::string op{};
  std::string origin{};  // scheme://host:port; pooled connections and redirects must match it
  std::string host{};
  std::string proxy{};  // "" for a direct connection
  Trust trust{};
  Clock::time_point start{};
  std::optional<Clock::time_point> deadline{};

  // The current hop: the original request, then each redirect followed.
  std::string method{};
  std::unique_ptr<CURLU, CurlUrlDeleter> url{};
  const std::string* body = nullptr;  // null when the hop sends none
  std::unique_ptr<curl_slist, SlistDeleter> headers{};
  int redirects = 0;

  // Filled by the transfer.
  Sink sink{};
  char errbuf[CURL_ERROR_SIZE] = {};
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::optional<Error> failure{};  // the cause, once the transfer has failed
  std::optional<Error> refusal{};  // the cause, once a redirect was refused after a clean transfer

  // Last, so it closes first: its easy handle points into the members above.
  std::unique_ptr<Conn> conn{};

  // Checks the request and builds the URL and the header list; decides proxy and trust; fixes
  // the deadline. Nothing here touches the network.
  base::MaybeError prepare();
  // The header list for the current hop; once a redirect took the body away, the caller's body
  // headers are dropped.
  base::MaybeError buildHeaders();
  // A pooled connection to the same place, or a new one.
  base::MaybeError takeConnection();
  // Sets up the easy handle for the current hop.
  base::MaybeError configure();
  // Runs the transfer until it ends, fails, the context ends or the deadline passes.
  void transfer();
  // One round of the transfer: lets libcurl move on, then waits for the sockets, the deadline or
  // a wake-up. False once the transfer is over.
  bool pollRound();
  // After a transfer: true when its answer is a redirect to follow, with the next hop set up.
  // A redirect that may not be followed sets refusal.
  bool nextHop();
  // The response or the error, handing a cleanly used connection back to the pool.
  base::Result<Response> finish();
};

base::MaybeError Client::Exchange::prepare() {
  method = req.method.empty() ? "GET" : req.method;
  op = opName(method);

  if (const Error& init = globalInitError(); !init.message().empty()) {
    return requestFailure(op, req.url, init);
  }
  if (!isToken(method)) return invalidRequest(op, req.url, "invalid method " + base::quote(method));
  std::string scheme = schemeOf(req.url);
  if (scheme != "http" && scheme != "https") {
    return invalidRequest(op, req.url, "unsupported protocol scheme " + base::quote(scheme));
  }
  url.reset(curl_url());
  if (!url) return requestFailure(op, req.url, Error("out of memory"));
  if (CURLUcode uc = curl_url_set(url.get(), CURLUPART_URL, req.url.c_str(), 0); uc != CURLUE_OK) {
    return base::wrap("parse " + base::quote(redactURL(req.url)),
                      Error::withCause(curl_url_strerror(uc), errInvalidRequest()));
  }
  host = base::asciiLower(urlPart(url.get(), CURLUPART_HOST));
  if (host.empty()) return invalidRequest(op, req.url, "no host in request URL");
  const std::string port = urlPart(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  origin = scheme + "://" + host + ":" + port;
  proxy = proxyFor({.scheme = scheme, .host = host, .port = std::atoi(port.c_str())},
                   [](std::string_view name) { return platform::getEnv(name); });
  trust = Trust::fromEnv();
  body = req.body ? &*req.body : nullptr;
  if (auto err = buildHeaders()) return err;

  if (auto err = ctx.err()) return requestFailure(op, req.url, *err);
  start = Clock::now();
  deadline = ctx.deadline();
  for (auto limit : {req.timeout, client.options_.timeout}) {
    if (limit.count() <= 0) continue;
    auto at = start + limit;
    if (!deadline || at < *deadline) deadline = at;
  }
  return std::nullopt;
}

base::MaybeError Client::Exchange::buildHeaders() {
  const bool bodyDropped = req.body && body == nullptr;
  headers.reset();
  auto add = [this](const std::string& line) {
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (!l) return false;
    (void)headers.release();
    headers.reset(l);
    return true;
  };
  bool hasContentType = false, hasExpect = false, hasAccept = false;
  for (const auto& [name, value] : req.headers) {
    if (!isToken(name)) {
      return invalidRequest(op, req.url, "invalid header field name " + base::quote(name));
    }
    if (!isFieldValue(value)) {
      return invalidRequest(op, req.url, "invalid header field value for " + base::quote(name));
    }
    if (bodyDropped &&
        (sameHeaderName(name, "Content-Type") || sameHeaderName(name, "Content-Length"))) {
      continue;
    }
    hasContentType = hasContentType || sameHeaderName(name, "Content-Type");
    hasExpect = hasExpect || sameHeaderName(name, "Expect");
    hasAccept = hasAccept || sameHeaderName(name, "Accept");
    // "Name;" is how libcurl sends a header with an empty value.
    if (!add(value.empty() ? name + ";" : name + ": " + value)) {
      return requestFailure(op, req.url, Error("out of memory"));
    }
  }
  // libcurl's own defaults, which callers did not ask for: a form Content-Type on bodies,
  // "Expect: 100-continue" on large ones, "Accept: */*" everywhere. "Name:" removes them.
  for (auto [given, line] : {std::pair{hasContentType, "Content-Type:"},
                             std::pair{hasExpect, "Expect:"}, std::pair{hasAccept, "Accept:"}}) {
    if (!given && !add(line)) return requestFailure(op, req.url, Error("out of memory"));
  }
  return std::nullopt;
}

base::MaybeError Client::Exchange::takeConnection() {
  conn = client.pool_->take(origin, start, client.options_.idleTimeout);
  if (!conn) conn = std::make_unique<Conn>();
  if (!conn->multi || !conn->easy) return requestFailure(op, req.url, Error("out of memory"));
  conn->key = origin;
  return std::nullopt;
}

base::MaybeError Client::Exchange::configure() {
  CURL* e = conn->easy;
  sink = Sink{.body = {}, .max = req.maxBody};
  errbuf[0] = '\0';
  finished = false;
  result = CURLE_OK;
  curl_easy_reset(e);
  CURLcode setErr = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (setErr == CURLE_OK) setErr = curl_easy_setopt(e, opt, value);
  };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, errbuf);
  set(CURLOPT_CURLU, url.get());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed by nextHop, which keeps them at the request's origin.
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HTTPHEADER, headers.get());
  set(CURLOPT_WRITEFUNCTION, &onWrite);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&sink));
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_SOCKOPTFUNCTION, &onSocket);
  set(CURLOPT_MAXAGE_CONN, static_cast<long>(client.options_.idleTimeout.count()));
  // The proxy decided from the environment, and nothing of libcurl's own reading of it: an empty
  // proxy disables libcurl's proxy variables, an empty exception list its no_proxy.
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_NOPROXY, "");

  const bool bodyMethod = method == "POST" || method == "PUT" || method == "PATCH";
  if (method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (body || bodyMethod) {
    // POST and PUT without a body still say "Content-Length: 0".
    // req.body outlives the transfer; libcurl reads it in place.
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
    set(CURLOPT_POSTFIELDS, body ? body->data() : "");
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (setErr != CURLE_OK) return requestFailure(op, req.url, Error(curl_easy_strerror(setErr)));
  if (auto why = trust.apply(e)) return requestFailure(op, req.url, Error(*why));
  return std::nullopt;
}

void Client::Exchange::transfer() {
  CURLM* m = conn->multi;
  if (CURLMcode mc = curl_multi_add_handle(m, conn->easy); mc != CURLM_OK) {
    failure = Error(curl_multi_strerror(mc));
    return;
  }
  {
    // Ending the context interrupts the poll at once.
    std::stop_callback wake(ctx.token(), [m] { curl_multi_wakeup(m); });
    while (pollRound()) {
    }
  }
  // Removing an unfinished transfer closes its connection.
  curl_multi_remove_handle(m, conn->easy);
}

bool Client::Exchange::pollRound() {
  CURLM* m = conn->multi;
  int running = 0;
  CURLMcode mc = curl_multi_perform(m, &running);
  if (mc != CURLM_OK) {
    failure = Error(curl_multi_strerror(mc));
    return false;
  }
  if (running == 0) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == conn->easy) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (!finished) failure = Error("transfer ended without a result");
    return false;
  }
  if (auto err = ctx.err()) {
    failure = *err;
    return false;
  }
  int waitMs = kMaxPollMillis;
  if (deadline) {
    auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero()) {
      failure = base::errDeadlineExceeded();
      return false;
    }
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    waitMs = static_cast<int>(std::min<long long>(ms, kMaxPollMillis));
  }
  mc = curl_multi_poll(m, nullptr, 0, waitMs, nullptr);
  if (mc != CURLM_OK) {
    failure = Error(curl_multi_strerror(mc));
    return false;
  }
  return true;
}

bool Client::Exchange::nextHop() {
  const bool answered = !failure && finished &&
                        (result == CURLE_OK || (result == CURLE_WRITE_ERROR && sink.truncated));
  if (!answered) return false;
  long status = 0;
  curl_easy_getinfo(conn->easy, CURLINFO_RESPONSE_CODE, &status);
  const RedirectRule rule = redirectRule(status, method, body != nullptr);
  char* location = nullptr;
  if (!rule.follow || curl_easy_getinfo(conn->easy, CURLINFO_REDIRECT_URL, &location) != CURLE_OK ||
      location == nullptr) {
    return false;
  }
  const std::string target(location);
  if (redirects == kMaxRedirects) {
    refusal = Error("stopped after " + std::to_string(kMaxRedirects) + " redirects");
    return false;
  }
  // Another scheme, host or port is another origin, https to http included: the agent's
  // credentials travel in paths and headers, so they never follow a redirect away from it.
  std::unique_ptr<CURLU, CurlUrlDeleter> next(curl_url());
  if (!next) {
    refusal = Error("out of memory");
    return false;
  }
  if (curl_url_set(next.get(), CURLUPART_URL, target.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
          CURLUE_OK ||
      originOf(next.get()) != origin) {
    refusal = Error("redirect to another origin " +
                    base::quote(base::excerpt(redactURL(target), kMaxQuotedURL)) + " refused");
    return false;
  }
  ++redirects;
  url = std::move(next);
  method = rule.method;
  if (body && !rule.keepBody) {
    body = nullptr;
    // The list was checked for the first hop; only memory can run out here.
    if (buildHeaders()) {
      refusal = Error("out of memory");
      return false;
    }
  }
  return true;
}

base::Result<Response> Client::Exchange::finish() {
  bool ok = false;
  if (!failure) {
    if (result == CURLE_OK || (result == CURLE_WRITE_ERROR && sink.truncated)) {
      ok = true;
    } else if (sink.outOfMemory) {
      failure = Error("out of memory");
    } else {
      std::string why(errbuf);
      while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
      why = transportReason(result, host, why.empty() ? curl_easy_strerror(result) : why);
      // A failure on the way through a proxy names it, its password masked.
      if (!proxy.empty()) {
        why = "proxy " + base::quote(base::excerpt(redactURL(proxy), kMaxQuotedURL)) + ": " + why;
      }
      failure =
          result == CURLE_OPERATION_TIMEDOUT ? Error::withCause(why, errTimeout()) : Error(why);
    }
  }

  long status = 0;
  if (ok) curl_easy_getinfo(conn->easy, CURLINFO_RESPONSE_CODE, &status);
  // The easy handle must not keep pointers into this exchange while it sits idle.
  curl_easy_reset(conn->easy);
  // Only a clean exchange leaves a connection worth keeping.
  if (ok && result == CURLE_OK) client.pool_->keep(std::move(conn), client.options_);

  if (failure) return base::fail(requestFailure(op, req.url, *failure));
  if (refusal) return base::fail(requestFailure(op, req.url, *refusal));
  return Response{.status = status, .body = std::move(sink.body), .truncated = sink.truncated};
}

base::Result<Response> Client::send(const base::Context& ctx, const Request& req) {
  Exchange x{.client = *this, .ctx = ctx, .req = req};
  if (auto err = x.prepare()) return base::fail(std::move(*err));
  if (auto err = x.takeConnection()) return base::fail(std::move(*err));
  do {
    if (auto err = x.configure()) return base::fail(std::move(*err));
    x.transfer();
  } while (x.nextHop());
  return x.finish();
}

}  // namespace vorna::net
