#include "session/heartbeat.h"

#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/version.h"
#include "mw/mw.h"

namespace vorna::agent {

using base::Json;
using std::chrono::nanoseconds;

namespace {

constexpr std::chrono::seconds kHeartbeatTimeout{15};
constexpr std::chrono::seconds kMaxHeartbeatBackoff{60};
// A period that truncates to nothing (or next to nothing) cannot pace the beats: below this the
// task waits this long instead, so a tiny configured interval neither ends the task nor turns it
// into a busy loop against the middleware.
constexpr std::chrono::milliseconds kMinHeartbeatWait{1};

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
  auto resp = c.http->Do(ctx, net::Request{.method = "POST",
                                           .url = c.agentURL("/heartbeat"),
                                           .headers = {{"Content-Type", "application/json"}},
                                           .body = base::encodeJson(body),
                                           .timeout = kHeartbeatTimeout,
                                           .maxBody = kMaxHeartbeatBody});
  if (!resp) return base::fail(resp.error());
  // The rest of a longer answer is ignored; what was read decodes or gives the defaults, and no
  // error quotes it either way.
  if (auto err = mw::expectOK("heartbeat", resp->status)) return base::fail(*err);
  return parseHeartbeatBody(resp->body);
}

void heartbeatLoop(const base::Context& ctx, Client& c, nanoseconds interval) {
  // Reports a failed beat; true when the task must end.
  auto failed = [&c](const base::Error& err) {
    c.writeErrLine("heartbeat: " + err.message());
    return base::is(err, mw::errEnrollmentDeleted());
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
