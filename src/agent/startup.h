// The startup report of the foreground run: what the agent is about to do, and which waiting jobs
// it will claim.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace vorna::agent {

struct pendingExec {
  std::string ID;
  std::string PlanID;
  std::string Host;
  std::string Status;
};

// The middleware's waiting executions (3 s, at most 1 MiB read).
base::Result<std::vector<pendingExec>> fetchPending(std::string_view server);

void printPendingJobs(std::ostream& out, const config::File& settings);

void printStartup(std::ostream& out, const std::string& configPath, bool once,
                  const config::File& settings);

}  // namespace vorna::agent
