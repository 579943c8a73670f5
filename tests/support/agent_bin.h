// Test support: where the build put the program the end-to-end tests run.
#pragma once

namespace vorna::testing {

// The path of the built vorna-agent. Defined in agent_bin.cpp, the one test source the build
// gives the path: the others then compile the same in every build tree, and a compiler cache
// serves them to a clone in another directory.
extern const char* const kAgentBin;

}  // namespace vorna::testing
