// The middleware's lifecycle, the dispatch of every request (recording, scripts, route matching,
// agent and loopback checks) and the state the tests and the admin routes read and set. The
// routes themselves are in agent_routes.cpp and admin_routes.cpp.
#include "devmw/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <random>

#include "base/format.h"
#include "base/strings.h"
#include "devmw/pack.h"
#include "devmw/routes.h"
#include "platform/crypto.h"
#include "platform/platform.h"
#include "verify/verify.h"

namespace vorna::devmw {

namespace {

using base::Json;

constexpr std::size_t kMaxBody = 16 << 20;
// Short, so stop() is not held up by a client's idle connection for long.
constexpr time_t kKeepAliveSeconds = 1;
// Requests one connection may carry: this library's old default of five would have a busy agent
// reconnect every cycle, which a real server does not make it do.
constexpr std::size_t kKeepAliveRequests = 1000;
// Long polls park a request thread each; the library's default pool is one thread per core.
constexpr std::size_t kRequestThreads = 32;

std::string randomHex(std::size_t bytes) {
  auto raw = platform::randomBytes(bytes);
  if (!raw) {
    std::random_device rd;
    raw = std::string(bytes, '\0');
    for (auto& c : *raw) c = static_cast<char>(rd());
  }
  return base::hexLower(*raw);
}

bool isLoopback(const std::string& addr) {
  return addr.starts_with("127.") || addr == "::1" || addr.starts_with("::ffff:127.");
}

// Headers the library adds to a request on its own; they were never sent.
bool isSyntheticHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
         name == "LOCAL_PORT";
}

RecordedRequest record(const httplib::Request& req) {
  RecordedRequest r;
  r.method = req.method;
  r.path = req.target;
  r.target_path = req.target.substr(0, req.target.find('?'));
  for (const auto& [name, value] : req.headers) {
    if (isSyntheticHeader(name)) continue;
    auto [it, inserted] = r.headers.emplace(name, value);
    if (!inserted) it->second += ", " + value;
  }
  r.body = req.body;
  return r;
}

}  // namespace

bool HeaderLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) <
           std::tolower(static_cast<unsigned char>(y));
  });
}

std::string RecordedRequest::header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::string shown(std::string_view text) {
  return base::quote(base::excerpt(text, kMaxShown));
}

Server::Server()
    : execTag_(randomHex(3)),
      kill_(Json{{"global", false},
                 {"hosts", Json::array()},
                 {"plans", Json::array()},
                 {"rules", Json::array()}}) {
  addAgentRoutes();
  addProposerRoutes();
  addAdminRoutes();
}

Server::~Server() {
  stop();
}

void Server::serve(const httplib::Request& req, int& status, std::string& body, std::string& type,
                   std::function<void()>& undelivered) {
  RecordedRequest rec = record(req);
  const auto segs = splitPath(rec.target_path);
  std::unique_lock lock(mu_);
  requests_.push_back(rec);
  changed_.notify_all();

  Answer answer;
  auto script = std::find_if(scripts_.begin(), scripts_.end(), [&](const Script& s) {
    return s.remaining != 0 && (s.method.empty() || s.method == req.method) &&
           std::regex_match(rec.target_path, s.path);
  });
  if (script != scripts_.end()) {
    answer = script->answer;
    if (script->remaining > 0) --script->remaining;
    if (answer.delay > std::chrono::milliseconds::zero()) {
      changed_.wait_for(lock, answer.delay, [&] { return stopping_; });
    }
  } else {
    const Route* route = nullptr;
    bool pathKnown = false;
    std::map<std::string, std::string> params;
    for (const auto& r : routes_) {
      if (r.segments.size() != segs.size()) continue;
      std::map<std::string, std::string> got;
      bool match = true;
      for (std::size_t i = 0; i < segs.size() && match; ++i) {
        const auto& want = r.segments[i];
        if (want.starts_with('{') && want.ends_with('}')) {
          got[want.substr(1, want.size() - 2)] = segs[i];
        } else {
          match = want == segs[i];
        }
      }
      if (!match) continue;
      pathKnown = true;
      if (r.method == req.method) {
        route = &r;
        params = std::move(got);
        break;
      }
    }
    if (route == nullptr) {
      answer = pathKnown ? error(405, "method not allowed") : error(404, "not found");
    } else if (route->adminOnly && !isLoopback(req.remote_addr)) {
      answer = error(403, "admin requests only from loopback");
    } else {
      Call call{.req = req, .lock = lock, .params = std::move(params)};
      if (route->agentAuth) {
        auto it = agents_.find(call.param("id"));
        if (it == agents_.end() ||
            !constantTimeEqual(it->second.creds.token, call.param("token"))) {
          answer = error(401, "unauthorized");
        } else {
          call.agent = &it->second;
        }
      }
      // Admin routes use the public methods, which take the lock themselves.
      if (route->adminOnly) lock.unlock();
      if (!route->agentAuth || call.agent != nullptr) answer = route->handler(call);
      undelivered = std::move(call.undelivered);
    }
  }
  status = answer.status;
  body = std::move(answer.body);
  type = std::move(answer.contentType);
}

base::MaybeError Server::start(const std::string& host, int port, const TlsFiles& tls) {
  std::lock_guard life(lifeMu_);
  if (http_) return base::Error("devmw: already running");
  const bool useTls = !tls.certFile.empty() || !tls.keyFile.empty();
  std::unique_ptr<httplib::Server> http;
  if (useTls) {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    auto secure = std::make_unique<httplib::SSLServer>(tls.certFile.c_str(), tls.keyFile.c_str());
    if (!secure->is_valid()) {
      return base::Error(
          fmt::format("devmw: cannot load certificate {} and key {}", tls.certFile, tls.keyFile));
    }
    http = std::move(secure);
#else
    return base::Error("devmw: this build cannot serve TLS");
#endif
  } else {
    http = std::make_unique<httplib::Server>();
  }
  http->new_task_queue = [] { return new httplib::ThreadPool(kRequestThreads); };
  http->set_payload_max_length(kMaxBody);
  http->set_keep_alive_timeout(kKeepAliveSeconds);
  http->set_keep_alive_max_count(kKeepAliveRequests);
  // An answer goes out as a head and a body; without this the body waits for the client's
  // delayed acknowledgement of the head, some 40 ms a request on loopback.
  http->set_tcp_nodelay(true);
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    int status = 0;
    std::string body, type;
    std::function<void()> undelivered;
    serve(req, status, body, type, undelivered);
    res.status = status;
    if (!undelivered) {
      res.set_content(body, type);
      return;
    }
    // Written by the library after the head, in a write of its own: a client that closed its
    // connection has answered the head with a reset by then, so this write fails and says so.
    const std::size_t size = body.size();
    res.set_content_provider(
        size, type,
        [body = std::move(body)](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          return sink.write(body.data() + offset, length);
        },
        [undelivered = std::move(undelivered)](bool success) {
          if (!success) undelivered();
        });
  };
  // The library refuses a body method that announces no length at all; such a request has an
  // empty body, which is what a bare POST (a start signal) means.
  http->set_pre_routing_handler([handle](const httplib::Request& req, httplib::Response& res) {
    const bool bodyMethod = req.method == "POST" || req.method == "PUT" || req.method == "PATCH" ||
                            req.method == "DELETE";
    if (!bodyMethod || req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    handle(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  http->Get(".*", handle);
  http->Post(".*", handle);
  http->Put(".*", handle);
  http->Delete(".*", handle);
  http->Patch(".*", handle);

  int bound =
      port == 0 ? http->bind_to_any_port(host) : (http->bind_to_port(host, port) ? port : -1);
  if (bound <= 0) return base::Error(fmt::format("devmw: cannot listen on {}:{}", host, port));
  {
    std::lock_guard lock(mu_);
    stopping_ = false;
    host_ = host;
    port_ = bound;
    tls_ = useTls;
  }
  auto ended = std::make_shared<std::atomic<bool>>(false);
  listener_ = std::jthread([srv = http.get(), ended] {
    srv->listen_after_bind();
    ended->store(true);
  });
  // stop() on a server that has not entered its accept loop yet would be lost; the loop starts
  // within moments of the thread.
  while (!http->is_running() && !ended->load()) std::this_thread::yield();
  if (ended->load()) {
    listener_.join();
    return base::Error(fmt::format("devmw: cannot serve on {}:{}", host, bound));
  }
  http_ = std::move(http);
  return std::nullopt;
}

void Server::stop() {
  std::lock_guard life(lifeMu_);
  if (!http_) return;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  http_->stop();
  listener_.join();
  http_.reset();
}

int Server::port() const {
  std::lock_guard lock(mu_);
  return port_;
}

std::string Server::baseUrl() const {
  std::lock_guard lock(mu_);
  auto host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  return fmt::format("{}://{}:{}", tls_ ? "https" : "http", host, port_);
}

AgentCreds Server::addAgent(const std::string& hostname, AgentCreds fixed) {
  std::lock_guard lock(mu_);
  return addAgentLocked(hostname, std::move(fixed));
}

AgentCreds Server::addAgentLocked(const std::string& hostname, AgentCreds fixed) {
  fixed.hostname = hostname;
  while (fixed.id.empty()) {
    auto id = fmt::format("agent-{}", ++nextAgent_);
    if (!agents_.contains(id)) fixed.id = id;
  }
  if (fixed.token.empty()) fixed.token = randomHex(16);
  if (fixed.secret.empty()) fixed.secret = randomHex(16);
  auto [it, inserted] = agents_.try_emplace(fixed.id);
  if (inserted) agentOrder_.push_back(fixed.id);
  it->second.creds = fixed;
  return fixed;
}

std::vector<AgentCreds> Server::agents() const {
  std::lock_guard lock(mu_);
  std::vector<AgentCreds> out;
  for (const auto& id : agentOrder_) out.push_back(agents_.at(id).creds);
  return out;
}

void Server::setEnrollToken(std::string token) {
  std::lock_guard lock(mu_);
  enrollToken_ = std::move(token);
}

std::string Server::enqueueJob(const std::string& agentId, base::Json job, bool sign) {
  std::lock_guard lock(mu_);
  auto agent = agents_.find(agentId);
  if (agent == agents_.end()) return "";
  if (job.is_null()) job = Json::object();
  if (!job.is_object()) return "";
  if (!job.contains("executionId") || job["executionId"].is_null()) {
    job["executionId"] = fmt::format("exec-{}-{}", execTag_, ++nextExec_);
  }
  const std::string eid = stringField(job, "executionId");
  const std::string planVersion = stringField(job, "planVersion");
  if (!planVersion.empty() && !job.contains("lease")) job["lease"] = Json{{"owner", eid}};
  const bool namesPlan =
      job.contains("planId") || job.contains("planVersion") || job.contains("repositoryCommit");
  if (sign && namesPlan && !job.contains("signature")) {
    if (!job.contains("issuedAt")) {
      job["issuedAt"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    }
    std::string planId, version, commit, execId;
    std::int64_t issuedAt = 0;
    // Fields of the wrong type are left for the agent to reject; such a job stays unsigned.
    if (!base::readField(job, "planId", planId) && !base::readField(job, "planVersion", version) &&
        !base::readField(job, "repositoryCommit", commit) &&
        !base::readField(job, "executionId", execId) &&
        !base::readField(job, "issuedAt", issuedAt)) {
      job["signature"] =
          verify::Sign(planId, version, commit, execId, issuedAt, agent->second.creds.secret);
      if (envelopes_) envelopeLocked(job, agent->second.creds.secret);
    }
  }
  if (!eid.empty()) executions_[eid] = Execution{.agentId = agentId, .status = "enqueued"};
  agent->second.queue.push_back(Queued{.seq = ++nextQueued_, .job = std::move(job)});
  changed_.notify_all();
  return eid;
}

void Server::setEnvelopes(bool on) {
  std::lock_guard lock(mu_);
  envelopes_ = on;
}

std::optional<std::string> Server::archiveLocked(const std::string& planId) const {
  if (auto it = archives_.find(planId); it != archives_.end()) return it->second;
  // Only a plain directory name is looked up under the plans directory.
  if (plansDir_.empty() || planId.empty() || planId == "." || planId == ".." ||
      planId.find_first_of("/\\:%") != std::string::npos) {
    return std::nullopt;
  }
  auto packed = packDirectory(platform::joinPath(plansDir_, planId));
  if (!packed) return std::nullopt;
  return std::move(*packed);
}

void Server::envelopeLocked(base::Json& job, const std::string& secret) {
  bool repo = false;
  (void)base::readField(job, "planRepo", repo);
  if (repo && !job.contains("archiveSha256")) {
    auto archive = archiveLocked(stringField(job, "planId"));
    if (!archive) return;
    auto digest = platform::sha256Hex(*archive);
    if (!digest) return;
    const std::string& hex = *digest;
    job["archiveSha256"] = hex;
    // Served by its digest from now on, whatever the plan's archive becomes.
    signedArchives_[hex] = std::move(*archive);
  }
  const std::string document = base::encodeJson(job);
  job["envelope"] = Json{{"job", document}, {"signature", verify::SignEnvelope(document, secret)}};
}

void Server::script(const std::string& method, const std::string& pathRegex, Answer answer,
                    int times) {
  std::lock_guard lock(mu_);
  scripts_.push_back(Script{.method = method,
                            .path = std::regex(pathRegex),
                            .answer = std::move(answer),
                            .remaining = times});
}

void Server::clearScripts() {
  std::lock_guard lock(mu_);
  scripts_.clear();
}

std::vector<RecordedRequest> Server::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> Server::requestsMatching(const std::string& method,
                                                      const std::string& pathRegex) const {
  const std::regex re(pathRegex);
  std::vector<RecordedRequest> out;
  for (auto& r : requests()) {
    if ((method.empty() || r.method == method) && std::regex_match(r.target_path, re)) {
      out.push_back(std::move(r));
    }
  }
  return out;
}

bool Server::waitForRequests(const std::function<bool(const std::vector<RecordedRequest>&)>& pred,
                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return pred(requests_); });
}

std::vector<base::Json> Server::results() const {
  std::lock_guard lock(mu_);
  return results_;
}

std::vector<std::string> Server::logLines(const std::string& agentId) const {
  std::lock_guard lock(mu_);
  auto it = agents_.find(agentId);
  return it == agents_.end() ? std::vector<std::string>{} : it->second.logs;
}

std::vector<base::Json> Server::capabilityReports(const std::string& agentId) const {
  std::lock_guard lock(mu_);
  auto it = agents_.find(agentId);
  return it == agents_.end() ? std::vector<base::Json>{} : it->second.caps;
}

void Server::cancelExecution(const std::string& executionId) {
  std::lock_guard lock(mu_);
  executions_[executionId].status = "cancelled";
}

std::string Server::executionStatus(const std::string& executionId) const {
  std::lock_guard lock(mu_);
  auto it = executions_.find(executionId);
  return it == executions_.end() ? std::string() : it->second.status;
}

std::uint64_t Server::requeuedJobs() const {
  std::lock_guard lock(mu_);
  return requeued_;
}

void Server::setArchive(const std::string& planId, std::string tarGz) {
  std::lock_guard lock(mu_);
  archives_[planId] = std::move(tarGz);
}

void Server::servePlansFrom(std::string dir) {
  std::lock_guard lock(mu_);
  plansDir_ = std::move(dir);
}

void Server::setKill(base::Json snapshot) {
  std::lock_guard lock(mu_);
  kill_ = std::move(snapshot);
}

base::Json Server::killSnapshot() const {
  std::lock_guard lock(mu_);
  return kill_;
}

void Server::setUpdateOffer(const std::string& agentId, base::Json offer) {
  std::lock_guard lock(mu_);
  if (offer.is_null()) {
    offers_.erase(agentId);
  } else {
    offers_[agentId] = std::move(offer);
  }
}

void Server::setDesiredVersion(std::string version) {
  std::lock_guard lock(mu_);
  desiredVersion_ = std::move(version);
}

std::vector<base::Json> Server::heartbeats(const std::string& agentId) const {
  std::lock_guard lock(mu_);
  auto it = agents_.find(agentId);
  return it == agents_.end() ? std::vector<base::Json>{} : it->second.heartbeats;
}

}  // namespace vorna::devmw
