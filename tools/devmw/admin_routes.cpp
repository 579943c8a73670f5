// The /admin/* routes: what `vorna-devmw` and scripts on the same machine use to drive the
// middleware. Loopback peers only. They go through the same public methods the tests call, so
// driving the middleware over HTTP and from a test cannot drift apart.
#include <algorithm>

#include "devmw/routes.h"

namespace vorna::devmw {

namespace {

using base::Json;

// Carries the token and the secret in clear, because the caller needs them to act as this agent
// afterwards.
Json credsJson(const AgentCreds& c) {
  return Json{{"agentId", c.id},
              {"token", c.token},
              {"secret", c.secret},
              {"hostname", c.hostname},
              {"identity", c.identity}};
}

}  // namespace

void Server::addAdminRoutes() {
  // Each route below goes through this helper, which sets adminOnly, so none of them can be
  // registered without the flag. The handlers capture this and stay in routes_ after the method
  // returns, so they must not outlive the server.
  auto adminRoute = [this](std::string method, std::string path, Handler h) {
    routes_.push_back(Route{.method = std::move(method),
                            .segments = splitPath(path),
                            .adminOnly = true,
                            .handler = std::move(h)});
  };

  adminRoute("POST", "/admin/agents", [this](Call& c) {
    auto doc = base::parseObject(c.req.body);
    if (!doc) return error(400, "body must be a JSON object");
    AgentCreds fixed;
    fixed.id = stringField(*doc, "agentId");
    // "id" is a fallback, read only when "agentId" comes out empty: {"agentId":"a1","id":"b2"}
    // gives a1, {"id":"b2"} gives b2.
    if (fixed.id.empty()) fixed.id = stringField(*doc, "id");
    fixed.token = stringField(*doc, "token");
    fixed.secret = stringField(*doc, "secret");
    fixed.identity = stringField(*doc, "identity");
    // The reply is built from what addAgent() returns, not from the request, so it shows the
    // credentials as the server holds them.
    return json(200, credsJson(addAgent(stringField(*doc, "hostname"), std::move(fixed))));
  });
  adminRoute("POST", "/admin/jobs", [this](Call& c) {
    // The job in it is handed to the agent as it was written.
    auto doc = base::parseOrderedObject(c.req.body);
    if (!doc) return error(400, "body must be a JSON object");
    bool sign = true;
    if (auto err = base::readField(*doc, "sign", sign)) return error(400, err->message());
    // enqueueJob() also answers "" for a job without a usable execution id, so the agent is
    // looked up first. Agents are never removed: one known here is still known when queued.
    auto agentId = stringField(*doc, "agentId");
    // Kept in a local so that begin() and end() below belong to the same list.
    const auto known = agents();
    if (std::none_of(known.begin(), known.end(),
                     [&](const AgentCreds& a) { return a.id == agentId; })) {
      return error(404, "unknown agent");
    }
    // A missing job becomes {} and goes on to enqueueJob(), while an explicit null is present but
    // not an object and gets the 400 below.
    auto job = doc->contains("job") ? (*doc)["job"] : Json::object();
    if (!job.is_object()) return error(400, "job must be a JSON object");
    // The agent is known by now, so an empty executionId in this 200 reply points to the job's own
    // id. Scripts have to look at the value, not only at the status.
    return json(200, Json{{"executionId", enqueueJob(agentId, std::move(job), sign)}});
  });
  adminRoute("GET", "/admin/results", [this](Call&) { return json(200, Json(results())); });
  // Answers ok whatever the id, since no outcome of cancelExecution() is looked at here.
  adminRoute("POST", "/admin/executions/{eid}/cancel", [this](Call& c) {
    cancelExecution(c.param("eid"));
    return ok();
  });
  adminRoute("PUT", "/admin/archives/{plan}", [this](Call& c) {
    // The body is passed on as raw bytes, without parsing, since an archive is not JSON.
    setArchive(c.param("plan"), c.req.body);
    return ok();
  });
  adminRoute("GET", "/admin/kill", [this](Call&) { return json(200, killSnapshot()); });
  adminRoute("PUT", "/admin/kill", [this](Call& c) {
    auto doc = base::parseOrderedJson(c.req.body);
    // parseOrderedJson() also accepts values that are not objects, so [] parses and is refused
    // only by the second test. The first test must stay in front, as doc may hold nothing to look
    // into.
    if (!doc || !doc->is_object()) return error(400, "body must be a JSON object");
    setKill(std::move(*doc));
    return ok();
  });
  adminRoute("GET", "/admin/logs", [this](Call& c) {
    // The agent comes from the query string, as in ?agent=a1, not from the path.
    return json(200, Json{{"lines", logLines(c.req.get_param_value("agent"))}});
  });
  adminRoute("GET", "/admin/heartbeats", [this](Call& c) {
    return json(200, Json(heartbeats(c.req.get_param_value("agent"))));
  });
  adminRoute("PUT", "/admin/offer", [this](Call& c) {
    auto doc = base::parseOrderedJson(c.req.body);
    if (!doc || !doc->is_object()) return error(400, "body must be a JSON object");
    std::string agentId;
    if (auto err = base::readField(*doc, "agentId", agentId)) return error(400, err->message());
    // Absent or null withdraws the offer.
    auto offer = doc->contains("offer") ? (*doc)["offer"] : Json();
    // Null has to pass here, because it is the withdrawal: {"agentId":"a1"} goes through with a
    // null offer, {"agentId":"a1","offer":5} gets the 400.
    if (!offer.is_null() && !offer.is_object()) return error(400, "offer must be a JSON object");
    setUpdateOffer(agentId, std::move(offer));
    return ok();
  });
  adminRoute("PUT", "/admin/desired-version", [this](Call& c) {
    auto doc = base::parseJson(c.req.body);
    if (!doc || !doc->is_object()) return error(400, "body must be a JSON object");
    std::string version;
    if (auto err = base::readField(*doc, "version", version)) return error(400, err->message());
    // An empty version is passed on, not refused, unlike an empty status for a change request.
    setDesiredVersion(std::move(version));
    return ok();
  });
  // What the proposer reads, added by hand; what it proposed, listed and judged.
  adminRoute("POST", "/admin/incidents", [this](Call& c) {
    auto doc = base::parseOrderedJson(c.req.body);
    if (!doc || !doc->is_object()) return error(400, "body must be a JSON object");
    auto id = addIncident(std::move(*doc));
    // An empty id is how addIncident() signals a refusal; otherwise the reply tells the caller the
    // id the incident is kept under.
    if (id.empty()) return error(400, "id must be a text");
    return json(200, Json{{"id", id}});
  });
  adminRoute("GET", "/admin/incidents", [this](Call&) { return json(200, Json(incidents())); });
  adminRoute("POST", "/admin/plans", [this](Call& c) {
    auto doc = base::parseOrderedJson(c.req.body);
    if (!doc || !doc->is_object()) return error(400, "body must be a JSON object");
    auto id = addPlan(std::move(*doc));
    if (id.empty()) return error(400, "id must be a text");
    return json(200, Json{{"id", id}});
  });
  adminRoute("GET", "/admin/changes", [this](Call&) { return json(200, Json(changes())); });
  adminRoute("PUT", "/admin/changes/{cid}/status", [this](Call& c) {
    auto doc = base::parseJson(c.req.body);
    if (!doc || !doc->is_object()) return error(400, "body must be a JSON object");
    std::string status;
    if (auto err = base::readField(*doc, "status", status)) return error(400, err->message());
    // Checked before the change is looked up, so an empty status gets 400 even when the cid is
    // unknown too.
    if (status.empty()) return error(400, "status required");
    if (!setChangeStatus(c.param("cid"), status)) return error(404, "unknown change request");
    return ok();
  });
  adminRoute("PUT", "/admin/enroll-token", [this](Call& c) {
    auto doc = base::parseJson(c.req.body);
    if (!doc || !doc->is_object()) return error(400, "body must be a JSON object");
    std::string token;
    if (auto err = base::readField(*doc, "token", token)) return error(400, err->message());
    setEnrollToken(std::move(token));
    return ok();
  });
}

}  // namespace vorna::devmw
