// The /admin/* routes: what `vorna-devmw` and scripts on the same machine use to drive the
// middleware. Loopback peers only.
#include "devmw/routes.h"

namespace vorna::devmw {

namespace {

using base::Json;

Json credsJson(const AgentCreds& c) {
  return Json{{"agentId", c.id},
              {"token", c.token},
              {"secret", c.secret},
              {"hostname", c.hostname},
              {"identity", c.identity}};
}

}  // namespace

void Server::addAdminRoutes() {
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

}  // namespace vorna::devmw
