// The agent's option set, shared by run, enroll, update, the legacy form and the service commands.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/flags.h"
#include "base/io.h"
#include "config/cli_opts.h"

namespace vorna::agent {

// Binds the seventeen agent options to opts.
void bindAgentFlags(base::FlagSet& fs, config::cliOpts& opts);

// Builds the "vorna-agent" option set, lets `extra` add options, and parses args. Messages and the
// listing go to io.err. Arguments left after the options are ignored.
base::Result<config::cliOpts> parseFlags(
    const std::vector<std::string>& args, base::Io& io,
    const std::function<void(base::FlagSet&, config::cliOpts&)>& extra = nullptr);

}  // namespace vorna::agent
