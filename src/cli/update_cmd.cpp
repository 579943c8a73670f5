#include "cli/update_cmd.h"

#include "agent/client.h"
#include "agent/heartbeat.h"
#include "agent/update.h"
#include "base/version.h"
#include "cli/agent_flags.h"
#include "config/settings.h"
#include "platform/platform.h"
#include "platform/signals.h"

namespace vorna::cli {

int cmdUpdate(const std::vector<std::string>& args, base::Io& io) {
  bool check = false;
  bool apply = false;
  auto opts = parseFlags(args, io, [&](base::FlagSet& fs, config::cliOpts&) {
    fs.boolVar(&check, "check", "Print current vs offered version");
    fs.boolVar(&apply, "apply", "Download and swap this binary");
  });
  if (!opts) return 2;
  if (!check && !apply) {
    io.err << "usage: vorna-agent update --check | --apply\n";
    return 2;
  }

  auto merged = config::loadMerged(*opts, io.err);
  auto client = agent::clientFrom(true, merged.file);
  client->errOut = &io.err;
  if (client->Token.empty() || client->AgentID.empty()) {
    io.err << "not enrolled (use enroll first)\n";
    return 1;
  }
  // Transport errors quote the URL, whose path holds the token: these lines go out masked.
  auto fail = [&client](const base::Error& err) {
    client->writeErrLine("update: " + err.message());
    return 1;
  };

  platform::SignalCancel signals(base::Context::background());
  const base::Context& ctx = signals.context();
  auto resp = agent::updateOffer(*client, ctx);
  if (!resp) return fail(resp.error());

  std::string offered = "(none)";
  if (resp->Update && !resp->Update->Version.empty()) {
    offered = resp->Update->Version;
  } else if (!resp->DesiredVersion.empty()) {
    offered = resp->DesiredVersion;
  }
  io.out << base::Version() << " \u2192 " << offered << "\n";
  if (!apply) return 0;

  if (!resp->Update) {
    io.err << "no update offer\n";
    return 1;
  }
  auto exe = platform::executablePath();
  if (!exe) return fail(exe.error());
  return fail(agent::applyUpdate(ctx, *client, &*resp->Update, *exe));
}

}  // namespace vorna::cli
