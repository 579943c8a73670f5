// The middleware's conventions that both personalities share: its URL forms and what its
// statuses mean.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "net/http.h"

namespace vorna::mw {

// "this enrollment was deleted — re-enroll": the middleware answered 401 to a call made with the
// agent's credentials (the job poll, the heartbeat, the update check).
const base::Error& errEnrollmentDeleted();

// The base URL without its trailing "/" characters.
std::string trimBase(std::string_view server);

// The URL of an agent route: server + "/agent/" + id + "/" + token + path. The server is used as
// configured, so a trailing "/" stays (and doubles before "agent"); callers that want it gone
// pass trimBase(server).
std::string agentURL(std::string_view server, std::string_view id, std::string_view token,
                     std::string_view path);

// text as one query value: everything but unreserved characters percent-encoded ("a b/c" is
// "a%20b%2Fc").
std::string queryEscape(std::string_view text);

// What a status means for a call named `name`: none for 200; for 401 the deleted enrollment
// wrapped as "name: …" (recognisable with `is`); for any other status the error "name: <status>".
base::MaybeError expectOK(std::string_view name, long status);

// What the status means as expectOK says, and for a body cut at the request's limit the error
// "name: answer larger than <limit> bytes": a cut answer is never decoded.
base::MaybeError expectOK(std::string_view name, const net::Response& resp, std::size_t limit);

// The error `text` for a call made with the agent's credentials that got `status`: for 401 it is
// also the deleted enrollment (recognisable with `is`) without saying so, for callers whose texts
// are fixed.
base::Error statusError(std::string text, long status);

// Only the body check of the above, for calls that map their statuses themselves.
base::MaybeError expectWhole(std::string_view name, const net::Response& resp, std::size_t limit);

}  // namespace vorna::mw
