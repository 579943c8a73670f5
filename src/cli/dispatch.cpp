#include "cli/dispatch.h"

#include <functional>
#include <string_view>

#include "agent/commands.h"
#include "agent/service_cmds.h"
#include "base/format.h"
#include "base/version.h"
#include "cli/usage.h"
#include "pi/commands.h"

namespace vorna::cli {

namespace {

using Args = std::vector<std::string>;

int printVersion(const Args&, base::Io& io) {
  io.out << base::Version() << "\n";
  return 0;
}

// The command words. Each personality owns its commands and their options; this table only
// picks one by the first argument.
struct Command {
  std::string_view word;
  std::function<int(const Args&, base::Io&)> handler;
};

const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"run", agent::cmdRun},
      {"enroll", agent::cmdEnroll},
      {"install", agent::cmdInstall},
      {"uninstall", agent::cmdUninstall},
      {"msi-setup", agent::cmdMsiSetup},
      {"start", [](const Args& a, base::Io& io) { return agent::cmdControl("start", a, io); }},
      {"stop", [](const Args& a, base::Io& io) { return agent::cmdControl("stop", a, io); }},
      {"status", agent::cmdStatus},
      {"logs", agent::cmdLogs},
      {"update", agent::cmdUpdate},
      {"pi", pi::Run},
      {"version", printVersion},
  };
  return table;
}

}  // namespace

int run(const std::vector<std::string>& args, base::Io& io) {
  if (args.empty()) return agent::cmdRun({}, io);
  const std::string& word = args[0];
  Args rest(args.begin() + 1, args.end());
  for (const auto& c : commands()) {
    if (c.word == word) return c.handler(rest, io);
  }
  if (word == "-h" || word == "help" || word == "--help") {
    io.err << usage();
    return 0;
  }
  if (!word.empty() && word[0] == '-') return agent::cmdLegacy(args, io);
  io.err << "unknown command " << base::quote(word) << "\n" << usage();
  return 2;
}

}  // namespace vorna::cli
