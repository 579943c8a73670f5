/*
 * Decodes the middleware's heartbeat and update-check answers and turns an offer found in one into
 * a log line and a stored failure text. parseHeartbeatBody does the decoding, for updateOffer's
 * own request as well; maybeApplyOffer takes a decoded answer and, if the process is supervised,
 * hands the offer to applyUpdate. What lasts from one answer to the next is kept in the Client:
 * which versions were already logged and the latest failure text.
 */
#include "session/update.h"

#include "base/json.h"
#include "base/strings.h"
#include "mw/mw.h"
#include "net/http.h"
#include "platform/platform.h"
#include "session/logf.h"

namespace vorna::agent {

using base::JsonMap;
using base::MaybeError;
using base::readField;

namespace {

constexpr std::chrono::seconds kUpdateCheckTimeout{15};

// Stops at the first field that fails, leaving u partly filled; parseHeartbeatBody then discards
// the whole answer. An absent field is no error, so {"version":"v0.3.0"} alone makes an offer.
MaybeError decodeOffer(const JsonMap& o, UpdateOffer& u) {
  if (auto e = readField(o, "version", u.Version)) return e;
  if (auto e = readField(o, "os", u.OS)) return e;
  if (auto e = readField(o, "arch", u.Arch)) return e;
  if (auto e = readField(o, "filename", u.Filename)) return e;
  if (auto e = readField(o, "sha256", u.Sha256)) return e;
  if (auto e = readField(o, "size", u.Size)) return e;
  return readField(o, "url", u.URL);
}

// Fields the body lacks keep their defaults in r, so an answer without "ok" still has OK true.
MaybeError decodeResp(const JsonMap& o, HeartbeatResp& r) {
  if (auto e = readField(o, "ok", r.OK)) return e;
  if (auto e = readField(o, "lastSeen", r.LastSeen)) return e;
  if (auto e = readField(o, "desiredVersion", r.DesiredVersion)) return e;
  return base::readObject(o, "update", r.Update, decodeOffer);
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

bool updateSupervised() {
  // Neither value is trimmed: " 1" or "true" do not count.
  return !platform::getEnv("INVOCATION_ID").empty() ||
         platform::getEnv("VORNA_UPDATE_ALLOW_UNSUPERVISED") == "1";
}

bool isTimeout(const base::Error* err) {
  return err != nullptr &&
         (base::is(*err, base::errDeadlineExceeded()) || base::is(*err, net::errTimeout()));
}

bool isTimeout(const base::MaybeError& err) {
  return isTimeout(err ? &*err : nullptr);
}

base::Error applyUpdate(const base::Context& ctx, Client& c, const UpdateOffer* offer,
                        const std::string& exePath) {
  (void)ctx;
  (void)exePath;  // nothing is downloaded or replaced on this platform
  if (offer == nullptr) return base::Error("no update offer");
  // Read once, so that the comparison and the message agree even if the state changes in between.
  std::string state = c.State();
  if (state == "idle") return base::Error("manual update required");
  return base::Error("not idle (" + state + ")");
}

void maybeApplyOffer(const base::Context& ctx, Client& c, const HeartbeatResp* resp) {
  if (resp == nullptr || !resp->Update) return;
  const UpdateOffer& offer = *resp->Update;
  // Every heartbeat repeats the offer: its line is logged for the first offer of a version only.
  const bool log = c.firstNotice("update offer " + offer.Version);
  if (!updateSupervised()) {
    if (log) {
      c.logf(
          "update: offer {} ignored (not supervised; systemd or "
          "VORNA_UPDATE_ALLOW_UNSUPERVISED=1)",
          offer.Version);
    }
    return;
  }
  auto exe = platform::executablePath();
  if (!exe) {
    // The stored failure text stays as it was here; only the log tells of this failure.
    if (log) c.logf("update: {}", exe.error().message());
    return;
  }
  base::Error err = applyUpdate(ctx, c, &offer, *exe);
  // The wording counts as well as the identity: a failure that says "timeout" reads as one.
  std::string text = isTimeout(&err) || err.message().find("timeout") != std::string::npos
                         ? "timeout downloading update"
                         : err.message();
  // Stored whether or not the line is logged. In state "running:timeout-3" the stored text becomes
  // "timeout downloading update", while the log says "not idle (running:timeout-3)".
  c.setUpdateError(std::move(text));
  if (log) c.logf("update: {}", err.message());
}

base::Result<HeartbeatResp> updateOffer(Client& c, const base::Context& ctx) {
  // Both values become part of the URL path, so an empty one is caught before any request goes
  // out.
  if (c.AgentID.empty() || c.Token.empty()) return base::fail("not enrolled");
  auto resp = c.http->Do(ctx, net::Request{.method = "GET",
                                           .url = mw::agentURL(mw::trimBase(c.ServerURL), c.AgentID,
                                                               c.Token, "/update"),
                                           .timeout = kUpdateCheckTimeout,
                                           .maxBody = kMaxHeartbeatBody});
  if (!resp) return base::fail(resp.error());
  if (auto err = mw::expectOK("update", resp->status)) return base::fail(*err);
  // A 200 answer that does not decode is no error here: the caller sees the same as for an answer
  // without an offer.
  return parseHeartbeatBody(resp->body);
}

}  // namespace vorna::agent
