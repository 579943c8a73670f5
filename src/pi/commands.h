// The proposer's command line: `vorna-agent pi <subcommand>`. It enrolls the proposer, runs it in
// the foreground (one cycle, or a loop beside a heartbeat), installs and removes its service and
// reports its status. Every command returns its exit code: 0 success, 1 a run-time failure or
// refusal, 2 a command-line error.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/io.h"
#include "base/sleeper.h"
#include "config/config.h"
#include "pi/client.h"
#include "pi/options.h"
#include "service/runner.h"

namespace vorna::pi {

using Args = std::vector<std::string>;

extern const std::string_view kUsage;

// The arguments after "pi".
int Run(const Args& args, base::Io& io);

int cmdRun(const Args& args, base::Io& io);
int cmdEnroll(const Args& args, base::Io& io);
// The dash-first form: the proposer options plus -enroll, which enrolls and then runs.
int cmdLegacy(const Args& args, base::Io& io);

int doEnroll(const cliOpts& opts, base::Io& io);
// Under the service control manager the proposer runs inside the service handler as the service
// its options name, until the service is stopped.
int doRun(const cliOpts& opts, base::Io& io,
          const service::ServiceManager& manager = service::platformServiceManager());

// The client for the effective settings, with the model chooser when a model key is configured.
Client clientFrom(const config::File& settings);

// text with the client's credentials and any URL password masked, as the agent's log lines are.
std::string maskFor(const Client& c, std::string_view text);

// doRun after its settings: cycles until ctx ends (after one with `once`), beside the heartbeat
// task when heartbeat is positive and `once` is not set. Every wait goes through sleeper, from
// both the loop and the heartbeat task.
int runProposer(const base::Context& ctx, const Client& c, bool once, std::chrono::nanoseconds poll,
                std::chrono::nanoseconds heartbeat, base::Io& io, base::Sleeper& sleeper);

}  // namespace vorna::pi
