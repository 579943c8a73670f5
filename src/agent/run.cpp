#include "agent/run.h"

#include "agent/client.h"
#include "config/settings.h"

namespace vorna::agent {

int runAgent(const base::Context&, bool, const config::cliOpts& opts, base::Io& io) {
  auto merged = config::loadMerged(opts, io.err);
  auto client = clientFrom(opts.Once, merged.file);
  if (client->Token.empty()) {
    io.err << "-token required (use enroll first)\n";
    return 1;
  }
  io.err << "not implemented yet\n";
  return 1;
}

}  // namespace vorna::agent
