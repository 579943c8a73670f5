// The safeguards that run before an enrollment contacts the middleware: one against overwriting
// an enrolled agent's credentials, one against a second agent for the same host name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "base/json.h"
#include "config/config.h"

namespace vorna::enroll {

// A yes/no question on io.err answered on io.in. The option (as typed, with its dash) answers it
// in advance; without it a standard input that is not a terminal, or gives no line, refuses.
bool confirm(base::Io& io, std::string_view question, std::string_view option, bool given);

// 0 to go on, 1 to stop: asks before overwriting a configuration file that holds an agent.
int confirmReplace(base::Io& io, const std::string& path, bool yes);

struct listedAgent {
  std::string ID;
  std::string Hostname;
  std::string Identity;
};

// The middleware's agent list (GET /agents, 3 s, at most 1 MiB read).
base::Result<std::vector<listedAgent>> listAgents(std::string_view server);

// 0 to go on, 1 to stop: asks before enrolling a second agent for this host name.
int confirmMultiHost(base::Io& io, bool allowMulti, const config::File& settings);

// GET of a middleware list that needs no credentials: the base URL without its trailing "/"
// followed by path, "Accept: application/json", a plain client, 3 s and at most 1 MiB read. On
// status 200 the rows of the JSON array (null reads as no rows), each an object or null; any
// other status is the error "GET <route>: %d".
base::Result<std::vector<base::Json>> fetchList(std::string_view server, std::string_view path,
                                                std::string_view route);

// The base URL without its trailing "/" characters.
std::string trimTrailingSlashes(std::string_view url);

// An id longer than 8 bytes as its first 8 bytes and "…".
std::string shortID(std::string_view id);

}  // namespace vorna::enroll
