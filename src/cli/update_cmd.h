// `vorna-agent update`: asks the middleware for an update offer and shows or applies it.
#pragma once

#include <string>
#include <vector>

#include "base/io.h"

namespace vorna::cli {

// Runs the subcommand with the arguments after "update"; returns the exit code (2 for a usage
// error, 1 when not enrolled, when the check fails, or when an apply is asked for and refused).
int cmdUpdate(const std::vector<std::string>& args, base::Io& io);

}  // namespace vorna::cli
