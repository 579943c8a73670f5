// The agent personality's commands. Each takes the arguments after its word, parses the agent's
// options itself and returns the exit code: 0 success, 1 a run-time failure or refusal, 2 a
// command-line error.
#pragma once

#include <string>
#include <vector>

#include "base/io.h"

namespace vorna::agent {

using Args = std::vector<std::string>;

// `run`: the agent in the foreground until interrupted (also the default without arguments).
int cmdRun(const Args& args, base::Io& io);

// `enroll`: registers this host with the middleware and saves the credentials.
int cmdEnroll(const Args& args, base::Io& io);

// The older dash-first form: the agent options plus -enroll, which enrolls instead of running.
// Takes the whole command line.
int cmdLegacy(const Args& args, base::Io& io);

// `update --check | --apply`: asks the middleware for an update offer and shows or applies it
// (2 for a usage error, 1 when not enrolled, when the check fails, or when an apply is refused).
int cmdUpdate(const Args& args, base::Io& io);

}  // namespace vorna::agent
