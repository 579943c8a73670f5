#include "agent/commands.h"

#include "agent/enroll.h"
#include "agent/flags.h"
#include "agent/run.h"
#include "agent/windows_service.h"
#include "base/strings.h"
#include "base/version.h"
#include "config/settings.h"
#include "logfile/logfile.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "platform/signals.h"
#include "session/client.h"
#include "session/update.h"

namespace vorna::agent {

namespace {

int doRun(const config::cliOpts& opts, base::Io& processIo) {
  logfile::LoggedIo logged(processIo, opts.LogFile);
  base::Io& io = logged.io();
  if (auto svc =
          windowsService(opts, io, platformServiceManager(), [&] { return logged.lastLine(); });
      svc.handled) {
    return svc.exitCode;
  }
  platform::endTreesWithThisProcess();
  platform::SignalCancel signals(base::Context::background());
  return runAgent(signals.context(), {.startupReport = true}, opts, io);
}

}  // namespace

int cmdRun(const Args& args, base::Io& io) {
  auto opts = parseFlags(args, io, [](base::FlagSet& fs, config::cliOpts& o) {
    fs.stringVar(&o.Name, "name", "The service's name, when it runs as one (install sets it)");
  });
  if (!opts) return 2;
  return doRun(*opts, io);
}

int cmdEnroll(const Args& args, base::Io& io) {
  auto opts = parseFlags(args, io);
  if (!opts) return 2;
  return doEnroll(*opts, io);
}

int cmdLegacy(const Args& args, base::Io& io) {
  auto opts = parseFlags(args, io, [](base::FlagSet& fs, config::cliOpts& o) {
    fs.boolVar(&o.Enroll, "enroll", "Enroll");
  });
  if (!opts) return 2;
  if (opts->Enroll) return doEnroll(*opts, io);
  return doRun(*opts, io);
}

int cmdUpdate(const Args& args, base::Io& io) {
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
  if (merged.untrusted) return 1;
  auto client = clientFrom({.once = true}, merged.file);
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
  auto resp = updateOffer(*client, ctx);
  if (!resp) return fail(resp.error());

  std::string offered = "(none)";
  if (resp->Update && !resp->Update->Version.empty()) {
    offered = resp->Update->Version;
  } else if (!resp->DesiredVersion.empty()) {
    offered = resp->DesiredVersion;
  }
  // The version is the middleware's text: shown as a short excerpt at most.
  constexpr std::size_t kMaxShownVersion = 128;
  io.out << base::Version() << " \u2192 " << base::excerpt(offered, kMaxShownVersion) << "\n";
  if (!apply) return 0;

  if (!resp->Update) {
    io.err << "no update offer\n";
    return 1;
  }
  auto exe = platform::executablePath();
  if (!exe) return fail(exe.error());
  return fail(applyUpdate(ctx, *client, &*resp->Update, *exe));
}

}  // namespace vorna::agent
