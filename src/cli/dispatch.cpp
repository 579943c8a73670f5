#include "cli/dispatch.h"

namespace vorna::cli {

int run(const std::vector<std::string>&, Io&) { return 0; }

}  // namespace vorna::cli
