#include "agent/update.h"

#include "agent/heartbeat.h"
#include "platform/platform.h"

namespace vorna::agent {

namespace {
constexpr std::chrono::seconds kUpdateCheckTimeout{15};
}  // namespace

bool updateSupervised() {
  // Neither value is trimmed: " 1" or "true" do not count.
  return !platform::getEnv("INVOCATION_ID").empty() ||
         platform::getEnv("VORNA_UPDATE_ALLOW_UNSUPERVISED") == "1";
}

bool isTimeout(const base::Error* err) {
  return err != nullptr && base::is(*err, base::errDeadlineExceeded());
}

bool isTimeout(const base::MaybeError& err) {
  return isTimeout(err ? &*err : nullptr);
}

base::Error applyUpdate(const base::Context& ctx, Client& c, const UpdateOffer* offer,
                        const std::string& exePath) {
  (void)ctx;
  (void)exePath;  // nothing is downloaded or replaced on this platform
  if (offer == nullptr) return base::Error("no update offer");
  std::string state = c.State();
  if (state == "idle") return base::Error("manual update required");
  return base::Error("not idle (" + state + ")");
}

void maybeApplyOffer(const base::Context& ctx, Client& c, const HeartbeatResp* resp) {
  if (resp == nullptr || !resp->Update) return;
  const UpdateOffer& offer = *resp->Update;
  if (!updateSupervised()) {
    c.logf(
        "update: offer {} ignored (not supervised; systemd or VORNA_UPDATE_ALLOW_UNSUPERVISED=1)",
        offer.Version);
    return;
  }
  auto exe = platform::executablePath();
  if (!exe) {
    c.logf("update: {}", exe.error().message());
    return;
  }
  base::Error err = applyUpdate(ctx, c, &offer, *exe);
  std::string text = isTimeout(&err) || err.message().find("timeout") != std::string::npos
                         ? "timeout downloading update"
                         : err.message();
  c.setUpdateError(std::move(text));
  c.logf("update: {}", err.message());
}

base::Result<HeartbeatResp> updateOffer(Client& c, const base::Context& ctx) {
  if (c.AgentID.empty() || c.Token.empty()) return base::fail("not enrolled");
  std::string server = c.ServerURL;
  while (!server.empty() && server.back() == '/') server.pop_back();
  net::Request req{"GET",
                   server + "/agent/" + c.AgentID + "/" + c.Token + "/update",
                   {},
                   std::nullopt,
                   kUpdateCheckTimeout,
                   kMaxHeartbeatBody};
  auto resp = c.http->Do(ctx, req);
  if (!resp) return base::fail(resp.error());
  if (resp->status == 401) return base::fail(base::wrap("update", errEnrollmentDeleted()));
  if (resp->status != 200) return base::fail("update: " + std::to_string(resp->status));
  return parseHeartbeatBody(resp->body);
}

}  // namespace vorna::agent
