// The program's entry: picks a subcommand from the first argument.
#pragma once

#include <string>
#include <vector>

#include "base/io.h"

namespace vorna::cli {

// Runs the command line (the arguments after the program name) and returns the exit code.
int run(const std::vector<std::string>& args, base::Io& io);

}  // namespace vorna::cli
