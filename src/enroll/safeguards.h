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

// What the overwrite warning says; each personality has its own.
struct ReplaceWording {
  std::string_view warning;      // the first line, without its line feed
  bool showServer = false;       // whether the listing ends with the file's server
  std::string_view consequence;  // the lines after the listing, each with its line feed
  std::string_view question;
};
// The agent's.
extern const ReplaceWording kAgentReplace;

// 0 to go on, 1 to stop: asks before overwriting a configuration file that holds an agent.
int confirmReplace(base::Io& io, const std::string& path, bool yes,
                   const ReplaceWording& wording = kAgentReplace);

// 0 to go on, 1 to stop: asks before enrolling a second agent for this host name.
int confirmMultiHost(base::Io& io, bool allowMulti, const config::File& settings);

// An id longer than 8 bytes as its first 8 bytes and "…".
std::string shortID(std::string_view id);

}  // namespace vorna::enroll
