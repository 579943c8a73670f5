#include "pi/client.h"

#include "base/strings.h"
#include "base/version.h"
#include "mw/enroll.h"
#include "mw/mw.h"

namespace vorna::pi {

namespace {

using base::Json;
using base::JsonMap;

// Answers whose body only an error would quote.
constexpr std::size_t kMaxSmallAnswer = 64 << 10;

std::string statusText(std::string_view what, long status, std::string_view body) {
  return std::string(what) + ": " + std::to_string(status) + " " +
         base::excerpt(body, kMaxQuotedBody);
}

base::MaybeError decodeRow(const JsonMap& row, Plan& p) {
  if (auto err = base::readField(row, "id", p.ID)) return err;
  if (auto err = base::readField(row, "title", p.Title)) return err;
  if (auto err = base::readField(row, "steps", p.Steps)) return err;
  if (auto err = base::readField(row, "enabled", p.Enabled)) return err;
  if (auto err = base::readField(row, "version", p.Version)) return err;
  return base::readField(row, "verifiedStreak", p.VerifiedStreak);
}

base::MaybeError decodeRow(const JsonMap& row, Incident& in) {
  for (auto [key, field] : {std::pair{"id", &in.ID}, std::pair{"alertName", &in.AlertName},
                            std::pair{"host", &in.Host}, std::pair{"source", &in.Source},
                            std::pair{"status", &in.Status}, std::pair{"planId", &in.PlanID}}) {
    if (auto err = base::readField(row, key, *field)) return err;
  }
  if (auto err = base::readField(row, "executionIds", in.ExecutionIDs)) return err;
  return base::readField(row, "evidence", in.Evidence);
}

base::MaybeError decodeRow(const JsonMap& row, ChangeRequest& cr) {
  for (auto [key, field] :
       {std::pair{"id", &cr.ID}, std::pair{"planId", &cr.PlanID}, std::pair{"author", &cr.Author},
        std::pair{"reason", &cr.Reason}, std::pair{"status", &cr.Status}}) {
    if (auto err = base::readField(row, key, *field)) return err;
  }
  return std::nullopt;
}

template <class T>
base::MaybeError readList(std::string_view body, std::vector<T>& out) {
  std::vector<T> rows;
  auto err = base::readRows(body, {.maxContainers = kMaxListContainers, .maxRows = kMaxListRows},
                            [&rows](const JsonMap& row) -> base::MaybeError {
                              T record{};
                              if (!row.is_null()) {
                                if (auto err = decodeRow(row, record)) return err;
                              }
                              rows.push_back(std::move(record));
                              return std::nullopt;
                            });
  if (err) return err;
  out = std::move(rows);
  return std::nullopt;
}

// Where a list is read from. A 401 counts as the deleted enrollment only on routes under the
// agent's credentials.
struct ListRoute {
  bool agentCredentials = false;
};

// GET of a list.
template <class T>
base::MaybeError fetchList(const Client& c, const base::Context& ctx, std::string_view path,
                           std::vector<T>& out, ListRoute route = {}) {
  const std::string what = "GET " + std::string(path);
  auto resp = httpOf(c)->Do(ctx, net::Request{.method = "GET",
                                              .url = c.ServerURL + std::string(path),
                                              .timeout = kRequestTimeout,
                                              .maxBody = kMaxListAnswer});
  if (!resp) return resp.error();
  if (resp->status != 200) {
    std::string text = statusText(what, resp->status, resp->body);
    return route.agentCredentials ? mw::statusError(std::move(text), resp->status)
                                  : base::Error(text);
  }
  if (auto err = mw::expectWhole(what, *resp, kMaxListAnswer)) return err;
  if (auto err = readList(resp->body, out)) return base::wrap(what, *err);
  return std::nullopt;
}

}  // namespace

std::shared_ptr<net::Client> httpOf(const Client& c) {
  if (c.HTTP) return c.HTTP;
  return net::Client::withTimeout(kRequestTimeout);
}

base::MaybeError Enroll(Client& c, const base::Context& ctx) {
  Json body = Json::object();
  body["hostname"] = c.Hostname;
  body["identity"] = std::string(kIdentity);
  net::Request req{.method = "POST",
                   .url = c.ServerURL + "/agent/enroll",
                   .headers = {{"Content-Type", "application/json"}},
                   .body = base::encodeJson(body),
                   .timeout = kRequestTimeout,
                   .maxBody = mw::kMaxEnrollAnswer};
  if (!c.EnrollToken.empty()) req.headers.emplace_back("X-Vorna-Enroll-Token", c.EnrollToken);
  auto resp = httpOf(c)->Do(ctx, req);
  if (!resp) return resp.error();
  if (resp->status != 201) return base::Error(statusText("enroll", resp->status, resp->body));
  if (auto err = mw::expectWhole("enroll", *resp, mw::kMaxEnrollAnswer)) return err;
  auto r = mw::decodeEnrollResp(resp->body);
  if (!r) return r.error();
  // An acceptance without credentials would be saved over a working enrollment as one that
  // cannot poll.
  if (r->AgentID.empty() || r->Token.empty()) {
    return base::Error("enroll: response without agentId or token");
  }
  c.AgentID = r->AgentID;
  c.Token = r->Token;
  c.Secret = r->Secret;
  return std::nullopt;
}

base::MaybeError decodeList(std::string_view body, std::vector<Incident>& out) {
  return readList(body, out);
}
base::MaybeError decodeList(std::string_view body, std::vector<Plan>& out) {
  return readList(body, out);
}
base::MaybeError decodeList(std::string_view body, std::vector<ChangeRequest>& out) {
  return readList(body, out);
}

base::MaybeError getJSON(const Client& c, const base::Context& ctx, std::string_view path,
                         std::vector<Incident>& out) {
  return fetchList(c, ctx, path, out);
}
base::MaybeError getJSON(const Client& c, const base::Context& ctx, std::string_view path,
                         std::vector<Plan>& out) {
  return fetchList(c, ctx, path, out);
}
base::MaybeError getJSON(const Client& c, const base::Context& ctx, std::string_view path,
                         std::vector<ChangeRequest>& out) {
  return fetchList(c, ctx, path, out);
}

base::Result<std::vector<Incident>> Diagnose(const Client& c, const base::Context& ctx) {
  std::vector<Incident> incidents;
  // The path as the error names it: ids and token unescaped, as in every agent route.
  const std::string path = mw::agentURL("", c.AgentID, c.Token, "/diagnose");
  if (auto err = fetchList(c, ctx, path, incidents, {.agentCredentials = true})) {
    return base::fail(*err);
  }
  return incidents;
}

base::MaybeError PostChange(const Client& c, const base::Context& ctx, const base::Json& body) {
  auto resp = httpOf(c)->Do(ctx, net::Request{.method = "POST",
                                              .url = c.ServerURL + "/changes",
                                              .headers = {{"Content-Type", "application/json"}},
                                              .body = base::encodeJson(body),
                                              .timeout = kRequestTimeout,
                                              .maxBody = kMaxSmallAnswer});
  if (!resp) return resp.error();
  if (resp->status != 201) {
    return base::Error(statusText("POST /changes", resp->status, resp->body));
  }
  return std::nullopt;
}

base::MaybeError Heartbeat(const Client& c, const base::Context& ctx, std::string_view status) {
  if (c.AgentID.empty() || c.Token.empty()) return base::Error("not enrolled");
  Json body = Json::object();
  body["status"] = std::string(status);
  body["hostname"] = c.Hostname;
  body["version"] = std::string(base::Version());
  // The answer is read (up to a limit) and dropped: the proposer takes no offers.
  auto resp = httpOf(c)->Do(
      ctx, net::Request{.method = "POST",
                        .url = mw::agentURL(c.ServerURL, c.AgentID, c.Token, "/heartbeat"),
                        .headers = {{"Content-Type", "application/json"}},
                        .body = base::encodeJson(body),
                        .timeout = kRequestTimeout,
                        .maxBody = kMaxSmallAnswer});
  if (!resp) return resp.error();
  if (resp->status != 200) {
    return mw::statusError("heartbeat: " + std::to_string(resp->status), resp->status);
  }
  return std::nullopt;
}

}  // namespace vorna::pi
