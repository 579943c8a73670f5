// The routes agents use: enrollment, and under /agent/{id}/{token}/ job polls, execution start
// and status, results, logs, capability reports, heartbeats and update checks; and the open reads
// beside them: the kill switch, the agent list and the pending executions.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>

#include "devmw/pack.h"
#include "devmw/routes.h"
#include "platform/platform.h"

namespace vorna::devmw {

namespace {

using base::Json;

constexpr int kMaxWaitSeconds = 60;
constexpr std::size_t kDefaultPendingLimit = 50;

// The execution status a result document implies. A few named keys of each object are read, so
// the scans of the ordered form stay linear in the document's size.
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

void Server::addAgentRoutes() {
  auto openRoute = [this](std::string method, std::string path, Handler h) {
    routes_.push_back(
        Route{.method = std::move(method), .segments = splitPath(path), .handler = std::move(h)});
  };
  auto agentRoute = [this](std::string method, std::string tail, Handler h) {
    std::vector<std::string> segs{"", "agent", "{id}", "{token}"};
    for (auto& s : splitPath(tail)) segs.push_back(std::move(s));
    routes_.push_back(Route{.method = std::move(method),
                            .segments = std::move(segs),
                            .agentAuth = true,
                            .handler = std::move(h)});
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
    auto doc = base::parseOrderedJson(c.req.body);
    if (!doc) return error(400, "body must be JSON");
    c.agent->caps.push_back(std::move(*doc));
    return ok();
  });
  agentRoute("POST", "heartbeat", [this](Call& c) { return heartbeat(c); });
  agentRoute("GET", "archive/{plan}", [this](Call& c) { return archive(c); });
  agentRoute("GET", "update",
             [this](Call& c) { return json(200, heartbeatAnswerLocked(c.agent->creds.id)); });
}

Answer Server::archive(Call& c) {
  const std::string& plan = c.param("plan");
  // A signed repository job names its archive by digest; the agent checks what it gets.
  if (c.req.has_param("sha256")) {
    if (auto it = signedArchives_.find(c.req.get_param_value("sha256"));
        it != signedArchives_.end()) {
      return Answer{.status = 200, .body = it->second, .contentType = "application/gzip"};
    }
  }
  auto archive = archiveLocked(plan);
  if (!archive) return error(404, "unknown plan");
  return Answer{.status = 200, .body = std::move(*archive), .contentType = "application/gzip"};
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
  if (agent->queue.empty()) return Answer{.status = 200, .body = "{}"};
  Queued taken = std::move(agent->queue.front());
  agent->queue.pop_front();
  Answer answer = json(200, taken.job);
  // An agent that went away while it waited (killed, or its poll given up) never sees the job:
  // it goes back to its place in the queue for the next poll.
  c.undelivered = [this, id = agent->creds.id, taken = std::move(taken)]() mutable {
    std::lock_guard lock(mu_);
    auto it = agents_.find(id);
    if (it == agents_.end()) return;
    auto& queue = it->second.queue;
    auto at = std::find_if(queue.begin(), queue.end(),
                           [&](const Queued& q) { return q.seq > taken.seq; });
    queue.insert(at, std::move(taken));
    ++requeued_;
    changed_.notify_all();
  };
  return answer;
}

Answer Server::postResult(Call& c) {
  auto doc = base::parseOrderedJson(c.req.body);
  if (!doc || !doc->is_object()) return error(400, "body must be a JSON object");
  auto eid = doc->find("executionId");
  if (eid == doc->end() || !eid->is_string()) return error(400, "executionId required");
  auto& ex = executions_[eid->get<std::string>()];
  if (ex.agentId.empty()) ex.agentId = c.agent->creds.id;
  // A cancellation stands even when the agent finished the job after all.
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
  // The queues are per agent; the list is in enqueue order across them.
  std::sort(rows.begin(), rows.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  Json list = Json::array();
  for (std::size_t i = 0; i < rows.size() && i < limit; ++i) list.push_back(rows[i].second);
  return json(200, list);
}

Answer Server::heartbeat(Call& c) {
  auto doc = base::parseOrderedJson(c.req.body);
  if (!doc || !doc->is_object()) return error(400, "body must be a JSON object");
  for (const auto& [key, value] : doc->items()) {
    if (!value.is_string()) return error(400, fmt::format("{} must be a text", shown(key)));
  }
  auto& beats = c.agent->heartbeats;
  if (beats.size() >= kKeepHeartbeats) beats.erase(beats.begin());
  beats.push_back(std::move(*doc));
  return json(200, heartbeatAnswerLocked(c.agent->creds.id));
}

base::Json Server::heartbeatAnswerLocked(const std::string& agentId) const {
  Json answer{{"ok", true}, {"lastSeen", nowRfc3339()}};
  if (!desiredVersion_.empty()) answer["desiredVersion"] = desiredVersion_;
  // An offer of the agent's own wins over the one for everybody.
  auto offer = offers_.find(agentId);
  if (offer == offers_.end()) offer = offers_.find("");
  if (offer != offers_.end()) answer["update"] = offer->second;
  return answer;
}

}  // namespace vorna::devmw
