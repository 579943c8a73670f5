#include "devmw/server.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <httplib.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <ctime>
#include <random>

#include "verify/verify.h"

namespace vorna::devmw {

namespace {

using base::Json;

constexpr std::size_t kMaxBody = 4 << 20;
constexpr int kMaxWaitSeconds = 60;
// Short, so stop() is not held up by a client's idle connection for long.
constexpr time_t kKeepAliveSeconds = 1;
// Long polls park a request thread each; the library's default pool is one thread per core.
constexpr std::size_t kRequestThreads = 32;
constexpr std::size_t kDefaultPendingLimit = 50;

Answer json(int status, const Json& v) {
  return Answer{status, base::encodeJson(v)};
}
Answer error(int status, std::string_view text) {
  return json(status, Json{{"error", std::string(text)}});
}
Answer ok() {
  return json(200, Json{{"ok", true}});
}

std::string randomHex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) {
    std::random_device rd;
    for (auto& c : raw) c = static_cast<char>(rd());
  }
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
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

std::string stringField(const Json& obj, std::string_view key) {
  std::string out;
  if (obj.is_object()) (void)base::readField(obj, key, out);
  return out;
}

// The execution status a result document implies.
std::string resultStatus(const Json& doc) {
  if (auto it = doc.find("status"); it != doc.end() && it->is_string()) {
    return it->get<std::string>();
  }
  if (auto it = doc.find("steps"); it != doc.end() && it->is_array()) {
    for (const auto& step : *it) {
      if (!step.is_object()) return "failed";
      auto code = step.find("exitCode");
      if (code == step.end() || !code->is_number_integer() || code->get<std::int64_t>() != 0) {
        return "failed";
      }
      if (auto t = step.find("timedOut"); t != step.end() && t->is_boolean() && t->get<bool>()) {
        return "failed";
      }
    }
  }
  return "succeeded";
}

Json credsJson(const AgentCreds& c) {
  return Json{{"agentId", c.id},
              {"token", c.token},
              {"secret", c.secret},
              {"hostname", c.hostname},
              {"identity", c.identity}};
}

std::string nowRfc3339() {
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(std::time(nullptr)));
}

// A positive decimal count, or 0 when the text is not one.
std::size_t parseCount(std::string_view text) {
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() ? n : 0;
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

// A request on its way through a route. Handlers run with the server's lock held (`lock`), so
// recording a request and its effect on the state are seen together; only waits release it.
struct Server::Call {
  const httplib::Request& req;
  std::unique_lock<std::mutex>& lock;
  std::map<std::string, std::string> params;  // the route's "{name}" segments
  Agent* agent = nullptr;                     // set on agent routes

  const std::string& param(const std::string& name) const { return params.at(name); }
};

Server::Server()
    : execTag_(randomHex(3)),
      kill_(Json{{"global", false},
                 {"hosts", Json::array()},
                 {"plans", Json::array()},
                 {"rules", Json::array()}}) {
  buildRoutes();
}

Server::~Server() {
  stop();
}

void Server::buildRoutes() {
  auto agentRoute = [this](std::string method, std::string tail, Handler h) {
    std::vector<std::string> segs{"", "agent", "{id}", "{token}"};
    for (auto& s : splitPath(tail)) segs.push_back(std::move(s));
    routes_.push_back(Route{std::move(method), std::move(segs), true, false, std::move(h)});
  };
  auto adminRoute = [this](std::string method, std::string path, Handler h) {
    routes_.push_back(Route{std::move(method), splitPath(path), false, true, std::move(h)});
  };

  auto openRoute = [this](std::string method, std::string path, Handler h) {
    routes_.push_back(Route{std::move(method), splitPath(path), false, false, std::move(h)});
  };

  openRoute("GET", "/ops/kill", [this](Call&) { return json(200, kill_); });
  openRoute("POST", "/agent/enroll", [this](Call& c) { return enroll(c); });
  openRoute("GET", "/agents", [this](Call&) {
    Json list = Json::array();
    for (const auto& id : agentOrder_) {
      const auto& creds = agents_.at(id).creds;
      list.push_back(
          Json{{"id", creds.id}, {"hostname", creds.hostname}, {"identity", creds.identity}});
    }
    return json(200, list);
  });
  openRoute("GET", "/executions", [this](Call& c) { return pendingExecutions(c); });

  agentRoute("GET", "job", [this](Call& c) { return pollJob(c); });
  agentRoute("POST", "result", [this](Call& c) { return postResult(c); });
  agentRoute("POST", "executions/{eid}/start", [this](Call& c) {
    auto& ex = executions_[c.param("eid")];
    if (ex.agentId.empty()) ex.agentId = c.agent->creds.id;
    if (ex.status.empty() || ex.status == "enqueued") ex.status = "running";
    return ok();
  });
  agentRoute("GET", "executions/{eid}/status", [this](Call& c) {
    auto it = executions_.find(c.param("eid"));
    if (it == executions_.end() ||
        (!it->second.agentId.empty() && it->second.agentId != c.agent->creds.id)) {
      return error(404, "unknown execution");
    }
    return json(200, Json{{"status", it->second.status}});
  });
  agentRoute("POST", "logs", [](Call& c) {
    auto doc = base::parseJson(c.req.body);
    if (!doc || !doc->is_object()) return error(400, "body must be a JSON object");
    auto lines = doc->find("lines");
    if (lines == doc->end() || !lines->is_array()) return error(400, "lines must be a list");
    std::vector<std::string> got;
    for (const auto& l : *lines) {
      if (!l.is_string()) return error(400, "lines must be texts");
      got.push_back(l.get<std::string>());
    }
    auto& logs = c.agent->logs;
    logs.insert(logs.end(), got.begin(), got.end());
    return ok();
  });
  agentRoute("POST", "capabilities", [](Call& c) {
    auto doc = base::parseJson(c.req.body);
    if (!doc) return error(400, "body must be JSON");
    c.agent->caps.push_back(std::move(*doc));
    return ok();
  });
  agentRoute("POST", "heartbeat", [this](Call& c) { return heartbeat(c); });
  agentRoute("GET", "update",
             [this](Call& c) { return json(200, heartbeatAnswerLocked(c.agent->creds.id)); });

  adminRoute("POST", "/admin/agents", [this](Call& c) {
    auto doc = base::parseObject(c.req.body);
    if (!doc) return error(400, "body must be a JSON object");
    AgentCreds fixed;
    fixed.id = stringField(*doc, "agentId");
    if (fixed.id.empty()) fixed.id = stringField(*doc, "id");
    fixed.token = stringField(*doc, "token");
    fixed.secret = stringField(*doc, "secret");
    fixed.identity = stringField(*doc, "identity");
    return json(200, credsJson(addAgentLocked(stringField(*doc, "hostname"), fixed)));
  });
  adminRoute("POST", "/admin/jobs", [this](Call& c) {
    auto doc = base::parseObject(c.req.body);
    if (!doc) return error(400, "body must be a JSON object");
    bool sign = true;
    if (auto err = base::readField(*doc, "sign", sign)) return error(400, err->message());
    auto agentId = stringField(*doc, "agentId");
    if (!agents_.contains(agentId)) return error(404, "unknown agent");
    auto job = doc->contains("job") ? (*doc)["job"] : Json::object();
    if (!job.is_object()) return error(400, "job must be a JSON object");
    return json(200, Json{{"executionId", enqueueLocked(agentId, std::move(job), sign)}});
  });
  adminRoute("GET", "/admin/results", [this](Call&) { return json(200, Json(results_)); });
  adminRoute("POST", "/admin/executions/{eid}/cancel", [this](Call& c) {
    cancelLocked(c.param("eid"));
    return ok();
  });
  adminRoute("GET", "/admin/kill", [this](Call&) { return json(200, kill_); });
  adminRoute("PUT", "/admin/kill", [this](Call& c) {
    auto doc = base::parseJson(c.req.body);
    if (!doc || !doc->is_object()) return error(400, "body must be a JSON object");
    kill_ = std::move(*doc);
    return ok();
  });
  adminRoute("GET", "/admin/logs", [this](Call& c) {
    auto it = agents_.find(c.req.get_param_value("agent"));
    return json(
        200, Json{{"lines", it == agents_.end() ? std::vector<std::string>{} : it->second.logs}});
  });
  adminRoute("GET", "/admin/heartbeats", [this](Call& c) {
    auto it = agents_.find(c.req.get_param_value("agent"));
    return json(200, it == agents_.end() ? Json::array() : Json(it->second.heartbeats));
  });
  adminRoute("PUT", "/admin/offer", [this](Call& c) {
    auto doc = base::parseJson(c.req.body);
    if (!doc || !doc->is_object()) return error(400, "body must be a JSON object");
    std::string agentId;
    if (auto err = base::readField(*doc, "agentId", agentId)) return error(400, err->message());
    auto offer = doc->contains("offer") ? (*doc)["offer"] : Json();
    if (!offer.is_null() && !offer.is_object()) return error(400, "offer must be a JSON object");
    if (offer.is_null()) {
      offers_.erase(agentId);
    } else {
      offers_[agentId] = std::move(offer);
    }
    return ok();
  });
  adminRoute("PUT", "/admin/desired-version", [this](Call& c) {
    auto doc = base::parseJson(c.req.body);
    if (!doc || !doc->is_object()) return error(400, "body must be a JSON object");
    std::string version;
    if (auto err = base::readField(*doc, "version", version)) return error(400, err->message());
    desiredVersion_ = std::move(version);
    return ok();
  });
  adminRoute("PUT", "/admin/enroll-token", [this](Call& c) {
    auto doc = base::parseJson(c.req.body);
    if (!doc || !doc->is_object()) return error(400, "body must be a JSON object");
    std::string token;
    if (auto err = base::readField(*doc, "token", token)) return error(400, err->message());
    enrollToken_ = std::move(token);
    return ok();
  });
}

Answer Server::pollJob(Call& c) {
  int wait = 0;
  auto text = c.req.get_param_value("wait");
  std::from_chars(text.data(), text.data() + text.size(), wait);
  wait = std::clamp(wait, 0, kMaxWaitSeconds);
  Agent* agent = c.agent;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(wait);
  changed_.wait_until(c.lock, deadline, [&] { return stopping_ || !agent->queue.empty(); });
  // A job is never handed out while stopping: the reply might not reach the agent.
  if (stopping_) return error(503, "stopping");
  if (agent->queue.empty()) return Answer{200, "{}"};
  Json job = std::move(agent->queue.front().job);
  agent->queue.pop_front();
  return json(200, job);
}

Answer Server::postResult(Call& c) {
  auto doc = base::parseJson(c.req.body);
  if (!doc || !doc->is_object()) return error(400, "body must be a JSON object");
  auto eid = doc->find("executionId");
  if (eid == doc->end() || !eid->is_string()) return error(400, "executionId required");
  auto& ex = executions_[eid->get<std::string>()];
  if (ex.agentId.empty()) ex.agentId = c.agent->creds.id;
  if (ex.status != "cancelled") ex.status = resultStatus(*doc);
  results_.push_back(std::move(*doc));
  return ok();
}

Answer Server::enroll(Call& c) {
  if (!enrollToken_.empty()) {
    constexpr const char* kHeader = "X-Vorna-Enroll-Token";
    if (!c.req.has_header(kHeader) ||
        !constantTimeEqual(enrollToken_, c.req.get_header_value(kHeader))) {
      return error(401, "missing or invalid enroll token");
    }
  }
  auto doc = base::parseJson(c.req.body);
  if (!doc || !doc->is_object()) return error(400, "body must be a JSON object");
  AgentCreds fixed;
  std::string hostname;
  if (auto err = base::readField(*doc, "hostname", hostname)) return error(400, err->message());
  if (auto err = base::readField(*doc, "identity", fixed.identity)) {
    return error(400, err->message());
  }
  if (hostname.empty()) return error(400, "hostname required");
  auto creds = addAgentLocked(hostname, std::move(fixed));
  return json(201, Json{{"agentId", creds.id}, {"token", creds.token}, {"secret", creds.secret}});
}

Answer Server::pendingExecutions(Call& c) {
  if (c.req.has_param("status") && c.req.get_param_value("status") != "enqueued") {
    return error(400, "only status=enqueued is listed");
  }
  std::size_t limit = kDefaultPendingLimit;
  if (c.req.has_param("limit")) {
    limit = parseCount(c.req.get_param_value("limit"));
    if (limit == 0) return error(400, "limit must be a positive number");
  }
  // Jobs still in a queue: not yet handed out. A cancelled one is no longer waiting.
  std::vector<std::pair<std::uint64_t, Json>> rows;
  for (const auto& [id, agent] : agents_) {
    for (const auto& q : agent.queue) {
      auto eid = stringField(q.job, "executionId");
      auto ex = executions_.find(eid);
      if (ex == executions_.end() || ex->second.status != "enqueued") continue;
      auto host = stringField(q.job, "host");
      if (host.empty()) host = agent.creds.hostname;
      rows.emplace_back(q.seq, Json{{"id", eid},
                                    {"planId", stringField(q.job, "planId")},
                                    {"host", host},
                                    {"status", "enqueued"}});
    }
  }
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  Json list = Json::array();
  for (std::size_t i = 0; i < rows.size() && i < limit; ++i) list.push_back(rows[i].second);
  return json(200, list);
}

Answer Server::heartbeat(Call& c) {
  auto doc = base::parseJson(c.req.body);
  if (!doc || !doc->is_object()) return error(400, "body must be a JSON object");
  for (const auto& [key, value] : doc->items()) {
    if (!value.is_string()) return error(400, fmt::format("{} must be a text", key));
  }
  auto& beats = c.agent->heartbeats;
  if (beats.size() >= kKeepHeartbeats) beats.erase(beats.begin());
  beats.push_back(std::move(*doc));
  return json(200, heartbeatAnswerLocked(c.agent->creds.id));
}

base::Json Server::heartbeatAnswerLocked(const std::string& agentId) const {
  Json answer{{"ok", true}, {"lastSeen", nowRfc3339()}};
  if (!desiredVersion_.empty()) answer["desiredVersion"] = desiredVersion_;
  auto offer = offers_.find(agentId);
  if (offer == offers_.end()) offer = offers_.find("");
  if (offer != offers_.end()) answer["update"] = offer->second;
  return answer;
}

void Server::serve(const httplib::Request& req, int& status, std::string& body, std::string& type) {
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
      Call call{req, lock, std::move(params)};
      if (route->agentAuth) {
        auto it = agents_.find(call.param("id"));
        if (it == agents_.end() ||
            !constantTimeEqual(it->second.creds.token, call.param("token"))) {
          answer = error(401, "unauthorized");
        } else {
          call.agent = &it->second;
        }
      }
      if (!route->agentAuth || call.agent != nullptr) answer = route->handler(call);
    }
  }
  status = answer.status;
  body = std::move(answer.body);
  type = std::move(answer.contentType);
}

base::MaybeError Server::start(const std::string& host, int port) {
  std::lock_guard life(lifeMu_);
  if (http_) return base::Error("devmw: already running");
  auto http = std::make_unique<httplib::Server>();
  http->new_task_queue = [] { return new httplib::ThreadPool(kRequestThreads); };
  http->set_payload_max_length(kMaxBody);
  http->set_keep_alive_timeout(kKeepAliveSeconds);
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    int status = 0;
    std::string body, type;
    serve(req, status, body, type);
    res.status = status;
    res.set_content(body, type);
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
  return fmt::format("http://{}:{}", host, port_);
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
  std::string id;
  {
    std::lock_guard lock(mu_);
    id = enqueueLocked(agentId, std::move(job), sign);
  }
  return id;
}

std::string Server::enqueueLocked(const std::string& agentId, base::Json job, bool sign) {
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
    }
  }
  if (!eid.empty()) executions_[eid] = Execution{agentId, "enqueued"};
  agent->second.queue.push_back(Queued{++nextQueued_, std::move(job)});
  changed_.notify_all();
  return eid;
}

void Server::script(const std::string& method, const std::string& pathRegex, Answer answer,
                    int times) {
  std::lock_guard lock(mu_);
  scripts_.push_back(Script{method, std::regex(pathRegex), std::move(answer), times});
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
  cancelLocked(executionId);
}

void Server::cancelLocked(const std::string& executionId) {
  executions_[executionId].status = "cancelled";
}

std::string Server::executionStatus(const std::string& executionId) const {
  std::lock_guard lock(mu_);
  auto it = executions_.find(executionId);
  return it == executions_.end() ? std::string() : it->second.status;
}

void Server::setKill(base::Json snapshot) {
  std::lock_guard lock(mu_);
  kill_ = std::move(snapshot);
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
