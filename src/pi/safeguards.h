// The proposer's enrollment safeguards: the agent's questions with the proposer's wording, asked
// before an enrollment contacts the middleware.
#pragma once

#include <string>

#include "base/io.h"
#include "config/config.h"

namespace vorna::pi {

// 0 to go on, 1 to stop: asks before overwriting a configuration file that holds a proposer.
int confirmReplace(base::Io& io, const std::string& path, bool yes);

// 0 to go on, 1 to stop: asks before enrolling another agent for this exact host name. Only a
// middleware that cannot be reached is reported; any other failure to list the agents goes on.
int confirmMultiHost(base::Io& io, bool allowMulti, const config::File& settings);

}  // namespace vorna::pi
