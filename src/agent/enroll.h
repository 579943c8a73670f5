// Enrollment: register this host with the middleware once and keep its credentials.
#pragma once

#include "base/io.h"
#include "config/cli_opts.h"
#include "mw/enroll.h"
#include "session/client.h"

namespace vorna::agent {

using mw::EnrollResp;

// Enrolls the client's host name with its enroll token. On success the client holds the new id,
// token and (when one came back) secret, and one capability report has been sent.
base::MaybeError Enroll(Client& c, const base::Context& ctx);

// The enroll command: safeguards, enrollment, saved credentials. Returns 0 or 1. Without
// suggestNext it leaves out the commands an operator would type next (for callers that go on
// with them themselves).
int doEnroll(const config::cliOpts& opts, base::Io& io, bool suggestNext = true);

// The enroll command's body under a given context (the command binds it to the signals).
int doEnrollWith(const base::Context& ctx, const config::cliOpts& opts, base::Io& io,
                 bool suggestNext = true);

}  // namespace vorna::agent
