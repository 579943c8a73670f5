#include "agent/run.h"

#include <algorithm>

#include "agent/loop.h"
#include "agent/startup.h"
#include "config/settings.h"
#include "job/record.h"
#include "platform/fs.h"
#include "session/client.h"
#include "session/delivery.h"
#include "session/logf.h"

namespace vorna::agent {

namespace {

// Earlier versions gave every agent of a user one state directory. Results queued there before
// the upgrade by an agent that now has its own are not sent to its middleware unasked: whose they
// are is not written in them.
void noteSharedOutbox(Client& c, const std::string& shared) {
  if (shared.empty()) return;
  auto entries = platform::listDir(outboxDir(shared));
  if (!entries) return;
  const auto queued = std::ranges::count_if(
      *entries, [](const platform::DirEntry& e) { return !e.isDir && e.name.ends_with(".json"); });
  if (queued == 0) return;
  c.logf(
      "state dir: this agent keeps its own state in {} now; {} results queued by an earlier "
      "version wait in {}: the agent of the default configuration sends them, or, if they are "
      "this agent's, run it once with -once -state-dir {}",
      c.StateDir, queued, outboxDir(shared), shared);
}

}  // namespace

int runAgent(const base::Context& ctx, const RunOptions& run, const config::cliOpts& opts,
             base::Io& io) {
  auto merged = config::loadMerged(opts, io.err);
  if (merged.untrusted) return 1;
  auto client = clientFrom({.once = opts.Once}, merged.file);
  client->errOut = &io.err;
  if (client->Token.empty()) {
    io.err << "-token required (use enroll first)\n";
    return 1;
  }
  if (auto err = prepareStateDir(client->StateDir)) {
    io.err << "state dir: " << err->message() << "\n";
    return 1;
  }
  // The default working directory lies under the private state directory on Windows and may
  // not exist yet.
  if (merged.defaultWorkdir) {
    if (auto err = platform::mkdirAll(merged.file.Workdir)) {
      io.err << "workdir: " << err->message() << "\n";
      return 1;
    }
  }
  if (run.startupReport) printStartup(io.out, merged.path, opts.Once, merged.file);
  noteSharedOutbox(*client, merged.sharedStateDir);
  // Before the first poll: what a killed predecessor left behind is reported first.
  recoverInterrupted(*client);
  using namespace std::chrono_literals;
  auto poll = config::Duration(merged.file.PollInterval, 5s);
  auto heartbeat = config::Duration(merged.file.HeartbeatInterval, 30s);
  return runLoop(ctx, *client, merged.file.Workdir, opts.Once, poll, heartbeat);
}

}  // namespace vorna::agent
