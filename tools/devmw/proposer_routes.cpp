// The routes the proposer uses besides enrollment and the heartbeat: the incidents that await a
// diagnosis, the plans, and the change requests it reads and posts; and the state behind them.
#include <fmt/format.h>

#include <algorithm>

#include "devmw/routes.h"

namespace vorna::devmw {

namespace {

using base::Json;

Json listOf(const std::vector<Json>& docs) {
  Json list = Json::array();
  for (const auto& d : docs) list.push_back(d);
  return list;
}

// doc with "id" as its first member and the others after it in their order.
Json withIdFirst(const Json& doc, const std::string& id) {
  Json out = Json::object();
  out["id"] = id;
  for (const auto& [key, value] : doc.items()) {
    if (key != "id") out[key] = value;
  }
  return out;
}

}  // namespace

std::string Server::keepLocked(std::vector<base::Json>& list, base::Json doc,
                               const std::string& generatedId) {
  if (!doc.is_object()) return "";
  auto idIt = doc.find("id");
  if (idIt != doc.end() && !idIt->is_null() && !idIt->is_string()) return "";
  std::string id = idIt == doc.end() || idIt->is_null() ? generatedId : idIt->get<std::string>();
  doc = withIdFirst(doc, id);
  auto same = std::find_if(list.begin(), list.end(),
                           [&](const Json& d) { return stringField(d, "id") == id; });
  if (same != list.end()) {
    *same = std::move(doc);
  } else {
    list.push_back(std::move(doc));
  }
  return id;
}

void Server::addProposerRoutes() {
  auto openRoute = [this](std::string method, std::string path, Handler h) {
    routes_.push_back(
        Route{.method = std::move(method), .segments = splitPath(path), .handler = std::move(h)});
  };
  routes_.push_back(Route{.method = "GET",
                          .segments = {"", "agent", "{id}", "{token}", "diagnose"},
                          .agentAuth = true,
                          .handler = [this](Call& c) { return diagnose(c); }});
  openRoute("GET", "/plans", [this](Call&) { return json(200, listOf(plans_)); });
  openRoute("GET", "/changes", [this](Call&) { return json(200, listOf(changes_)); });
  openRoute("POST", "/changes", [this](Call& c) { return postChange(c); });
}

Answer Server::diagnose(Call& c) {
  if (c.agent->creds.identity != kProposerIdentity) {
    return error(403, fmt::format("diagnose is for agents enrolled as {}", kProposerIdentity));
  }
  Json list = Json::array();
  for (const auto& incident : incidents_) {
    if (stringField(incident, "status") == "open") list.push_back(incident);
  }
  return json(200, list);
}

Answer Server::postChange(Call& c) {
  auto doc = base::parseOrderedJson(c.req.body);
  if (!doc || !doc->is_object()) return error(400, "body must be a JSON object");
  for (const char* key : {"planId", "author", "reason", "sourceVersion", "targetVersion"}) {
    std::string text;
    if (auto err = base::readField(*doc, key, text)) return error(400, err->message());
  }
  if (stringField(*doc, "planId").empty()) return error(400, "planId required");
  // The middleware names and judges change requests, whatever the poster said.
  Json stored = withIdFirst(*doc, fmt::format("cr-{}", ++nextChange_));
  stored["status"] = "proposed";
  changes_.push_back(stored);
  return json(201, stored);
}

std::string Server::addIncident(base::Json incident) {
  std::lock_guard lock(mu_);
  if (incident.is_object() && !incident.contains("status")) incident["status"] = "open";
  std::string generated;
  do {
    generated = fmt::format("inc-{}", ++nextIncident_);
  } while (std::any_of(incidents_.begin(), incidents_.end(),
                       [&](const Json& d) { return stringField(d, "id") == generated; }));
  return keepLocked(incidents_, std::move(incident), generated);
}

std::vector<base::Json> Server::incidents() const {
  std::lock_guard lock(mu_);
  return incidents_;
}

std::string Server::addPlan(base::Json plan) {
  std::lock_guard lock(mu_);
  std::string generated;
  do {
    generated = fmt::format("plan-{}", ++nextPlan_);
  } while (std::any_of(plans_.begin(), plans_.end(),
                       [&](const Json& d) { return stringField(d, "id") == generated; }));
  return keepLocked(plans_, std::move(plan), generated);
}

std::vector<base::Json> Server::plans() const {
  std::lock_guard lock(mu_);
  return plans_;
}

std::vector<base::Json> Server::changes() const {
  std::lock_guard lock(mu_);
  return changes_;
}

bool Server::setChangeStatus(const std::string& changeId, const std::string& status) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(changes_.begin(), changes_.end(),
                         [&](const Json& d) { return stringField(d, "id") == changeId; });
  if (it == changes_.end()) return false;
  (*it)["status"] = status;
  return true;
}

}  // namespace vorna::devmw
