#include "pi/commands.h"

#include <functional>
#include <mutex>
#include <thread>

#include "base/credentials.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/version.h"
#include "logfile/logfile.h"
#include "pi/cycle.h"
#include "pi/llm.h"
#include "pi/safeguards.h"
#include "pi/service_cmds.h"
#include "platform/platform.h"
#include "platform/signals.h"

namespace vorna::pi {

const std::string_view kUsage =
    "vorna-agent pi \u2014 propose plan changes (never executes jobs)\n"
    "\n"
    "Usage:\n"
    "  vorna-agent pi enroll [flags]\n"
    "  vorna-agent pi run [flags]\n"
    "  vorna-agent pi install [--dry-run] [--user|--system] [--dir DIR] [--name UNIT]\n"
    "  vorna-agent pi uninstall [--dry-run] [--user|--system]\n"
    "  vorna-agent pi status\n"
    "  vorna-agent pi version\n"
    "\n"
    "Legacy: vorna-agent pi -enroll ... / -id ... -token ... [-once]\n"
    "\n"
    "Config: -dir PATH/pi-agent.json, else $VORNA_CONFIG_DIR/pi-agent.json\n"
    "Enroll warns if that directory already has a pi-agent. -yes overwrites; -allow-multi allows "
    "another agent on this host.\n";

namespace {

constexpr std::chrono::seconds kDefaultPoll{15};
constexpr std::chrono::seconds kDefaultHeartbeat{30};

// Lines to standard error from the loop and the heartbeat task, masked and never interleaved.
class ErrLines {
 public:
  ErrLines(const Client& c, std::ostream& err) : c_(c), err_(err) {}
  void write(std::string_view prefix, const base::Error& e) {
    const std::string line = std::string(prefix) + ": " + maskFor(c_, e.message()) + "\n";
    std::lock_guard lock(mu_);
    err_ << line;
    err_.flush();
  }

 private:
  const Client& c_;
  std::mutex mu_;
  std::ostream& err_;
};

// A periodic timer without jitter: ticks fall every `every` from its start, whatever the caller
// does between them. Ticks that fall due while the caller is busy collapse into one, due at once.
class Ticker {
 public:
  explicit Ticker(base::Duration every)
      : every_(every), next_(base::after(base::Clock::now(), every)) {}

  // Waits for the next tick; false once ctx has ended.
  bool wait(const base::Context& ctx, base::Sleeper& sleeper) {
    if (!sleeper.sleep(ctx, next_ - base::Clock::now()) || ctx.done()) return false;
    const auto now = base::Clock::now();
    next_ = base::after(next_, every_);
    if (next_ <= now) next_ = base::after(next_, ((now - next_) / every_ + 1) * every_);
    return true;
  }

 private:
  base::Duration every_;
  base::Clock::time_point next_;
};

void heartbeatTask(const base::Context& ctx, const Client& c, base::Duration every,
                   base::Sleeper& sleeper, ErrLines& lines) {
  (void)Heartbeat(c, ctx, "idle");
  Ticker ticker(every);
  while (ticker.wait(ctx, sleeper)) {
    if (auto err = Heartbeat(c, ctx, "alive")) lines.write("heartbeat", *err);
  }
}

int doEnrollWith(const base::Context& ctx, const cliOpts& opts, base::Io& io) {
  auto merged = loadMerged(opts, io.err);
  if (merged.untrusted) return 1;
  if (int code = confirmReplace(io, merged.path, opts.Yes); code != 0) return code;
  if (int code = confirmMultiHost(io, opts.AllowMulti, merged.file); code != 0) return code;
  Client client = clientFrom(merged.file);
  client.EnrollToken =
      base::firstNonBlank({platform::getEnv("VORNA_ENROLL_TOKEN"), opts.EnrollToken});
  if (auto err = Enroll(client, ctx)) {
    io.err << "enroll failed: " << maskFor(client, err->message()) << "\n";
    return 1;
  }
  config::File save = merged.file;
  save.AgentID = client.AgentID;
  save.Token = client.Token;
  save.Secret = client.Secret;
  save.Hostname = client.Hostname;
  save.Server = client.ServerURL;
  if (auto written = config::SavePath(merged.path, save); !written) {
    io.err << "config save: " << written.error().message() << " (" << merged.path << ")\n";
  } else {
    io.err << "wrote " << *written << "\n";
  }
  io.err << "enrolled id=" << client.AgentID << "\n";
  io.out << "agent_id=" << client.AgentID << " token=" << base::maskToken(client.Token)
         << " secret=" << base::maskSecret(client.Secret) << "\n";
  return 0;
}

int runWith(const base::Context& ctx, const cliOpts& opts, base::Io& io) {
  auto merged = loadMerged(opts, io.err);
  if (merged.untrusted) return 1;
  const Client client = clientFrom(merged.file);
  if (client.AgentID.empty() || client.Token.empty()) {
    io.err << "-id and -token required (use enroll first)\n";
    return 1;
  }
  base::Duration poll = config::Duration(merged.file.PollInterval, kDefaultPoll);
  if (poll <= base::Duration::zero()) {
    // A timer needs a period: polling without pause would hammer the middleware.
    io.err << "interval " << base::quote(merged.file.PollInterval)
           << " is not positive; polling every 15s\n";
    poll = kDefaultPoll;
  }
  const base::Duration heartbeat =
      config::Duration(merged.file.HeartbeatInterval, kDefaultHeartbeat);
  base::Sleeper sleeper;
  return runProposer(ctx, client, opts.Once, poll, heartbeat, io, sleeper);
}

}  // namespace

Client clientFrom(const config::File& settings) {
  Client c;
  c.ServerURL = settings.Server;
  c.Hostname = settings.Hostname;
  c.AgentID = settings.AgentID;
  c.Token = settings.Token;
  c.Secret = settings.Secret;
  c.LLM = llmChooser(c);
  return c;
}

std::string maskFor(const Client& c, std::string_view text) {
  return base::redactURLs(base::redact(text, c.Token, c.Secret));
}

int runProposer(const base::Context& ctx, const Client& c, bool once, base::Duration poll,
                base::Duration heartbeat, base::Io& io, base::Sleeper& sleeper) {
  ErrLines lines(c, io.err);
  std::jthread beat;
  if (heartbeat > base::Duration::zero() && !once) {
    beat = std::jthread([&] { heartbeatTask(ctx, c, heartbeat, sleeper, lines); });
  }
  auto cycle = [&] {
    auto err = Cycle(c, ctx);
    if (err) lines.write("cycle", *err);
    return !err;
  };
  const bool ok = cycle();
  if (once) return ok ? 0 : 1;
  Ticker ticker(poll);
  while (ticker.wait(ctx, sleeper)) cycle();
  // The heartbeat task ends with the context; its thread is joined on the way out.
  return 0;
}

int Run(const Args& args, base::Io& io) {
  if (args.empty()) return cmdRun({}, io);
  const std::string& word = args[0];
  const Args rest(args.begin() + 1, args.end());
  using Handler = std::function<int(const Args&, base::Io&)>;
  static const std::vector<std::pair<std::string_view, Handler>> table = {
      {"run", cmdRun},         {"enroll", cmdEnroll},       {"status", cmdStatus},
      {"install", cmdInstall}, {"uninstall", cmdUninstall},
  };
  for (const auto& [w, handler] : table) {
    if (w == word) return handler(rest, io);
  }
  if (word == "-h" || word == "help" || word == "--help") {
    io.err << kUsage;
    return 0;
  }
  if (word == "version") {
    io.out << base::Version() << "\n";
    return 0;
  }
  if (!word.empty() && word[0] == '-') return cmdLegacy(args, io);
  io.err << "unknown command " << base::quote(word) << "\n" << kUsage;
  return 2;
}

int cmdRun(const Args& args, base::Io& io) {
  auto opts = parseFlags(args, io, [](base::FlagSet& fs, cliOpts& o) {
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
  auto opts = parseFlags(args, io, [](base::FlagSet& fs, cliOpts& o) {
    fs.boolVar(&o.Enroll, "enroll", "POST /agent/enroll as remediation-ai");
  });
  if (!opts) return 2;
  if (opts->Enroll) {
    if (int code = doEnroll(*opts, io); code != 0) return code;
  }
  return doRun(*opts, io);
}

int doEnroll(const cliOpts& opts, base::Io& io) {
  platform::SignalCancel signals(base::Context::background());
  return doEnrollWith(signals.context(), opts, io);
}

int doRun(const cliOpts& opts, base::Io& processIo, const service::ServiceManager& manager) {
  logfile::LoggedIo logged(processIo, opts.LogFile);
  base::Io& io = logged.io();
  const auto spec = serviceSpec({}, opts);
  const std::string name = spec && !spec->Name.empty() ? spec->Name : defaultUnitName("");
  const auto svc = service::runAsService(
      manager, name,
      [&](const std::vector<std::string>&, platform::ServiceChannel& channel) {
        return service::executeUntilStopped(
            channel, [&](const base::Context& ctx) { return runWith(ctx, opts, io); },
            {.events = service::eventLogSink(name),
             .lastError = [&] { return logged.lastLine(); }});
      },
      io);
  if (svc.handled) return svc.exitCode;
  platform::SignalCancel signals(base::Context::background());
  return runWith(signals.context(), opts, io);
}

}  // namespace vorna::pi
