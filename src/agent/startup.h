// The startup report of the foreground run: what the agent is about to do, and which waiting jobs
// it will claim.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace vorna::agent {

void printPendingJobs(std::ostream& out, const config::File& settings);

void printStartup(std::ostream& out, const std::string& configPath, bool once,
                  const config::File& settings);

}  // namespace vorna::agent
