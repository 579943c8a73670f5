// Self-update: the middleware's answers that carry update offers (heartbeat and update check),
// what the agent does with an offer, and the update check.
// On this platform the agent never replaces its own executable: the apply step always refuses,
// and the refusal travels back to the middleware as the heartbeat's update failure text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "session/client.h"

namespace vorna::agent {

// An offered build, as the middleware sends it. Only Version is read here (for messages).
struct UpdateOffer {
  std::string Version{};
  std::string OS{};
  std::string Arch{};
  std::string Filename{};
  std::string Sha256{};
  std::int64_t Size = 0;
  std::string URL{};
};

// The most of a heartbeat or update-check answer read; a longer body is cut here and then fails
// to decode.
inline constexpr std::size_t kMaxHeartbeatBody = 1 << 20;

// The decoded answer of a heartbeat (and of the update check).
struct HeartbeatResp {
  bool OK = true;
  std::string LastSeen;
  std::string DesiredVersion;
  std::optional<UpdateOffer> Update;
};

// Decodes an answer body. Never fails: an empty, blank or undecodable body (a body cut at the
// read limit included) gives OK true and nothing else.
HeartbeatResp parseHeartbeatBody(std::string_view body);

// Whether the process counts as supervised: INVOCATION_ID is non-empty (the service manager set
// it), or VORNA_UPDATE_ALLOW_UNSUPERVISED is exactly "1". Offers are acted on only then.
bool updateSupervised();

// Whether err is, or wraps, a time-out: a context's deadline or a request's time limit (the HTTP
// client reports those with the deadline-exceeded error as cause), or libcurl's own
// (net::errTimeout). False for no error.
bool isTimeout(const base::Error* err);
bool isTimeout(const base::MaybeError& err);

// The apply step. Always an error on this platform: "no update offer" without an offer,
// "manual update required" while idle, otherwise "not idle (<state>)". exePath is not used here.
base::Error applyUpdate(const base::Context& ctx, Client& c, const UpdateOffer* offer,
                        const std::string& exePath);

// Acts on one heartbeat answer (null or without offer: nothing). Unsupervised: logs that the
// offer is ignored. Supervised: runs the apply step, stores its failure text with
// setUpdateError and logs it. The line is logged for the first offer of each version only. Called
// from the heartbeat task; safe beside the poll loop.
void maybeApplyOffer(const base::Context& ctx, Client& c, const HeartbeatResp* resp);

// Asks the middleware for an offer: GET <server without trailing "/">/agent/<id>/<token>/update,
// 15 s limit. Errors: "not enrolled", transport errors unchanged, "update: " + the deleted
// enrollment on 401 (recognisable with `is`), "update: <status>" on any other non-200 status.
base::Result<HeartbeatResp> updateOffer(Client& c, const base::Context& ctx);

}  // namespace vorna::agent
