// The agent's common body for the foreground command and the service.
#pragma once

#include "base/context.h"
#include "base/io.h"
#include "config/cli_opts.h"

namespace vorna::agent {

// How the agent runs: the foreground command prints the startup report, the service does not.
struct RunOptions {
  bool startupReport = false;
};

// Resolves the settings, builds the client and runs the loop until ctx ends. Returns the exit code.
int runAgent(const base::Context& ctx, const RunOptions& run, const config::cliOpts& opts,
             base::Io& io);

}  // namespace vorna::agent
