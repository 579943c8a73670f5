#include "support/agent_bin.h"

namespace vorna::testing {

const char* const kAgentBin = VORNA_AGENT_BIN;

}  // namespace vorna::testing
