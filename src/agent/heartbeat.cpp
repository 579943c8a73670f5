#include "agent/heartbeat.h"

#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/version.h"

namespace vorna::agent {

using base::Json;
using base::MaybeError;
using base::readField;
using std::chrono::nanoseconds;

namespace {

constexpr std::chrono::seconds kHeartbeatTimeout{15};
constexpr std::chrono::seconds kMaxHeartbeatBackoff{60};
// A period that truncates to nothing (or next to nothing) cannot pace the beats: below this the
// task waits this long instead, so a tiny configured interval neither ends the task nor turns it
// into a busy loop against the middleware.
constexpr std::chrono::milliseconds kMinHeartbeatWait{1};

MaybeError decodeOffer(const Json& o, UpdateOffer& u) {
  if (auto e = readField(o, "version", u.Version)) return e;
  if (auto e = readField(o, "os", u.OS)) return e;
  if (auto e = readField(o, "arch", u.Arch)) return e;
  if (auto e = readField(o, "filename", u.Filename)) return e;
  if (auto e = readField(o, "sha256", u.Sha256)) return e;
  if (auto e = readField(o, "size", u.Size)) return e;
  return readField(o, "url", u.URL);
}

MaybeError decodeResp(const Json& o, HeartbeatResp& r) {
  if (auto e = readField(o, "ok", r.OK)) return e;
  if (auto e = readField(o, "lastSeen", r.LastSeen)) return e;
  if (auto e = readField(o, "desiredVersion", r.DesiredVersion)) return e;
  auto it = o.find("update");
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_object()) {
    return base::Error("json: cannot unmarshal " + base::jsonTypeName(*it) +
                       " into field \"update\" of type object");
  }
  UpdateOffer offer;
  if (auto e = decodeOffer(*it, offer)) return e;
  r.Update = std::move(offer);
  return std::nullopt;
}

nanoseconds period(Client& c, nanoseconds d) {
  nanoseconds p = base::jitterWith(d, c.sleeper->uniform());
  return p < kMinHeartbeatWait ? nanoseconds(kMinHeartbeatWait) : p;
}

nanoseconds nextHeartbeatBackoff(nanoseconds backoff, nanoseconds interval) {
  if (backoff < interval) return interval;
  if (backoff * 2 > kMaxHeartbeatBackoff) return kMaxHeartbeatBackoff;
  return backoff * 2;
}

}  // namespace

HeartbeatResp parseHeartbeatBody(std::string_view body) {
  if (base::isBlank(body)) return {};
  auto obj = base::parseObject(body);
  if (!obj) return {};
  HeartbeatResp r;
  // Whatever decoded before an error (an offer included) is dropped with it.
  if (decodeResp(*obj, r)) return {};
  return r;
}

base::Result<HeartbeatResp> Heartbeat(Client& c, const base::Context& ctx,
                                      const std::string& status) {
  if (c.AgentID.empty() || c.Token.empty()) return base::fail("not enrolled");
  Json body = Json::object();
  body["status"] = status;
  body["version"] = std::string(base::Version());
  body["hostname"] = c.Hostname;
  if (std::string updateErr = c.peekUpdateError(); !updateErr.empty()) {
    body["updateError"] = updateErr;
  }
  // The server URL as configured: a trailing slash stays (and doubles before "agent").
  net::Request req{"POST",
                   c.agentURL("/heartbeat"),
                   {{"Content-Type", "application/json"}},
                   base::encodeJson(body),
                   kHeartbeatTimeout,
                   kMaxHeartbeatBody};
  auto resp = c.http->Do(ctx, req);
  if (!resp) return base::fail(resp.error());
  if (resp->status == 401) return base::fail(base::wrap("heartbeat", errEnrollmentDeleted()));
  if (resp->status != 200) return base::fail("heartbeat: " + std::to_string(resp->status));
  return parseHeartbeatBody(resp->body);
}

void heartbeatLoop(const base::Context& ctx, Client& c, nanoseconds interval) {
  // Reports a failed beat; true when the task must end.
  auto failed = [&c](const base::Error& err) {
    c.writeErrLine("heartbeat: " + err.message());
    return base::is(err, errEnrollmentDeleted());
  };

  // The first beat announces the start and reports "idle" whatever the state.
  if (auto resp = Heartbeat(c, ctx, "idle")) {
    maybeApplyOffer(ctx, c, &*resp);
  } else if (failed(resp.error())) {
    return;
  }

  nanoseconds backoff = interval;
  nanoseconds wait = period(c, interval);
  while (c.sleeper->sleep(ctx, wait)) {
    auto resp = Heartbeat(c, ctx, c.State());
    if (resp) {
      maybeApplyOffer(ctx, c, &*resp);
      wait = period(c, interval);
      backoff = interval;
      continue;
    }
    if (failed(resp.error())) return;
    wait = period(c, backoff);
    backoff = nextHeartbeatBackoff(backoff, interval);
  }
}

}  // namespace vorna::agent
