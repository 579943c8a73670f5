// The heartbeat: a task beside the poll loop that tells the middleware at a steady interval that
// the agent is alive, what it is doing and which version it runs, and hands every answer to the
// self-update step (update offers arrive inside heartbeat answers, session/update.h).
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "session/client.h"
#include "session/update.h"

namespace vorna::agent {

// Sends one beat with the given status text: POST <server>/agent/<id>/<token>/heartbeat, the
// server URL exactly as configured, 15 s limit. Errors: "not enrolled" (no request), transport
// errors unchanged, "heartbeat: " + the deleted enrollment on 401 (recognisable with `is`),
// "heartbeat: <status>" on any other non-200 status.
base::Result<HeartbeatResp> Heartbeat(Client& c, const base::Context& ctx,
                                      const std::string& status);

// Beats at once (status "idle"), then every jittered interval with the client's state, backing
// off on failures up to 60 s, until ctx ends or a beat reports the enrollment deleted. Failures
// are written to the client's errOut as "heartbeat: <error>" (credentials masked, not relayed).
// Waits go through c.sleeper. Only reads the client's state; meant to run on a thread of its own.
void heartbeatLoop(const base::Context& ctx, Client& c, std::chrono::nanoseconds interval);

}  // namespace vorna::agent
