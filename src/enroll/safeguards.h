// The safeguards that run before an enrollment contacts the middleware: one against overwriting
// an enrolled agent's credentials, one against a second agent for the same host name.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "config/config.h"

namespace vorna::enroll {

// A yes/no question on io.err answered on io.in. The option (as typed, with its dash) answers it
// in advance; without it a standard input that is not a character device, or gives no line,
// refuses.
bool confirm(base::Io& io, std::string_view question, std::string_view option, bool given);

// 0 to go on, 1 to stop: asks before overwriting a configuration file that holds an agent.
int confirmReplace(base::Io& io, const std::string& path, bool yes);

// 0 to go on, 1 to stop: asks before enrolling a second agent for this host name.
int confirmMultiHost(base::Io& io, bool allowMulti, const config::File& settings);

// An id longer than 8 bytes as its first 8 bytes and "…".
std::string shortID(std::string_view id);

}  // namespace vorna::enroll
