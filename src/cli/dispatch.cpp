#include "cli/dispatch.h"

#include <functional>
#include <string_view>

#include "agent/enroll.h"
#include "agent/run.h"
#include "base/format.h"
#include "base/version.h"
#include "cli/agent_flags.h"
#include "cli/update_cmd.h"
#include "cli/usage.h"
#include "platform/platform.h"
#include "platform/signals.h"

namespace vorna::cli {

namespace {

using Args = std::vector<std::string>;

int notImplemented(base::Io& io) {
  io.err << "not implemented yet\n";
  return 1;
}

int doEnroll(const config::cliOpts& opts, base::Io& io) {
  return agent::doEnroll(opts, io);
}

int doRun(config::cliOpts opts, base::Io& io) {
  if (platform::isWindowsService()) {
    // The service runner has its own entry on the platform that has one.
    return notImplemented(io);
  }
  platform::SignalCancel signals(base::Context::background());
  return agent::runAgent(signals.context(), true, opts, io);
}

int cmdRun(const Args& args, base::Io& io) {
  auto opts = parseFlags(args, io);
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

struct Command {
  std::string_view word;
  std::function<int(const Args&, base::Io&)> handler;
};

const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"run", cmdRun},
      {"enroll", cmdEnroll},
      {"install", [](const Args&, base::Io& io) { return notImplemented(io); }},
      {"uninstall", [](const Args&, base::Io& io) { return notImplemented(io); }},
      {"start", [](const Args&, base::Io& io) { return notImplemented(io); }},
      {"stop", [](const Args&, base::Io& io) { return notImplemented(io); }},
      {"status", [](const Args&, base::Io& io) { return notImplemented(io); }},
      {"logs", [](const Args&, base::Io& io) { return notImplemented(io); }},
      {"update", cmdUpdate},
      {"pi", [](const Args&, base::Io& io) { return notImplemented(io); }},
      {"version",
       [](const Args&, base::Io& io) {
         io.out << base::Version() << "\n";
         return 0;
       }},
  };
  return table;
}

}  // namespace

int run(const std::vector<std::string>& args, base::Io& io) {
  if (args.empty()) return cmdRun({}, io);
  const std::string& word = args[0];
  Args rest(args.begin() + 1, args.end());
  for (const auto& c : commands()) {
    if (c.word == word) return c.handler(rest, io);
  }
  if (word == "-h" || word == "help" || word == "--help") {
    io.err << kUsage;
    return 0;
  }
  if (!word.empty() && word[0] == '-') return cmdLegacy(args, io);
  io.err << "unknown command " << base::quote(word) << "\n" << kUsage;
  return 2;
}

}  // namespace vorna::cli
