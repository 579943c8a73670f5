#include "pi/commands.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <optional>
#include <sstream>

#include "base/credentials.h"
#include "base/version.h"
#include "config/config.h"
#include "devmw/server.h"
#include "pi/service_cmds.h"
#include "platform/platform.h"
#include "platform/service.h"
#include "support/fake_llm.h"
#include "support/files.h"
#include "support/temp_env.h"

namespace vorna::pi {
namespace {

using base::Json;
using devmw::Answer;
using testing::TempDir;

// Waits shorter than `quick` pass at once, `quickWaits` times in all; every other wait lasts
// until its context ends. Each wait is recorded.
class ScriptedSleeper : public base::Sleeper {
 public:
  ScriptedSleeper(base::Duration quick, int quickWaits) : quick_(quick), left_(quickWaits) {}
  bool sleep(const base::Context& ctx, base::Duration d) override {
    {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
      began_.notify_all();
      if (d < quick_ && left_ > 0) {
        --left_;
        return !ctx.done();
      }
    }
    // A safety net only: the test ends the context.
    return base::sleepFor(ctx, std::chrono::minutes(5));
  }
  std::vector<base::Duration> waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }
  // Whether n waits have begun before the timeout.
  bool waitForWaits(std::size_t n, std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    return began_.wait_for(lock, timeout, [&] { return waits_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable began_;
  base::Duration quick_;
  int left_;
  std::vector<base::Duration> waits_;
};

// Ends a context when the test leaves, so that a failed assertion does not leave a loop running.
struct CancelOnExit {
  base::Context ctx;
  ~CancelOnExit() { ctx.cancel(); }
};

// The proposer's commands against an in-process middleware, with every configuration location
// below a temporary directory and no model configured.
class PiCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::isolateConfig(env, tmp);
    for (const char* name : {"VORNA_AI_API_KEY", "OPENROUTER_API_KEY"}) env.unset(name);
    env.set("ProgramFiles", tmp / "programs");
    ASSERT_FALSE(mw.start());
    mw.addPlan(Json{{"id", "clean-disk"},
                    {"title", "Clean disk"},
                    {"steps", {"rm -rf /tmp/cache"}},
                    {"enabled", true},
                    {"version", "1.4.9"}});
  }
  void TearDown() override { mw.stop(); }

  int run(int (*cmd)(const Args&, base::Io&), const Args& args, std::string input = "") {
    out.str("");
    err.str("");
    std::istringstream in(std::move(input));
    base::Io io{in, out, err};
    io.inIsCharDevice = [] { return false; };
    return cmd(args, io);
  }

  // An incident the proposer can act on: it has diagnostics.
  void addDiagnosedIncident(const std::string& id) {
    mw.addIncident(Json{{"id", id},
                        {"alertName", "disk full"},
                        {"host", "web-01"},
                        {"evidence", {{"diagnostics", {"/ at 97%"}}}}});
  }

  std::string dir() const { return tmp / "cfg"; }
  std::string configPath() const { return platform::joinPath(dir(), "pi-agent.json"); }

  Client enrolledClient() {
    devmw::AgentCreds fixed;
    fixed.identity = "remediation-ai";
    auto creds = mw.addAgent("pi-host", fixed);
    Client c;
    c.ServerURL = mw.baseUrl();
    c.Hostname = "pi-host";
    c.AgentID = creds.id;
    c.Token = creds.token;
    c.Gather = [] { return std::vector<EvidenceLine>{}; };
    return c;
  }

  std::size_t diagnoseCalls() const { return count(mw.requests(), "/diagnose"); }

  // The requests whose path ends in suffix; for waitForRequests, whose predicate must not call
  // back into the middleware.
  static std::size_t count(const std::vector<devmw::RecordedRequest>& reqs,
                           std::string_view suffix) {
    std::size_t n = 0;
    for (const auto& r : reqs) n += r.target_path.ends_with(suffix) ? 1 : 0;
    return n;
  }

  TempDir tmp;
  testing::ScopedEnv env;
  devmw::Server mw;
  std::ostringstream out, err;
};

TEST_F(PiCommandsTest, WordsHelpVersionAndUnknownCommands) {
  EXPECT_EQ(kUsage.size(), 574u);
  struct Case {
    Args args;
    int code;
    std::string out, err;
  } cases[] = {
      {{"-h"}, 0, "", std::string(kUsage)},
      {{"help"}, 0, "", std::string(kUsage)},
      {{"--help"}, 0, "", std::string(kUsage)},
      {{"version"}, 0, std::string(base::Version()) + "\n", ""},
      // The agent's service controls and its update are not the proposer's.
      {{"start"}, 2, "", "unknown command \"start\"\n" + std::string(kUsage)},
      {{"logs", "-x"}, 2, "", "unknown command \"logs\"\n" + std::string(kUsage)},
      {{"update"}, 2, "", "unknown command \"update\"\n" + std::string(kUsage)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(pi::Run, c.args), c.code) << c.args[0];
    EXPECT_EQ(out.str(), c.out) << c.args[0];
    EXPECT_EQ(err.str(), c.err) << c.args[0];
  }
  // Options that do not parse end every command with 2; the legacy form knows -enroll, the
  // others do not, and the agent's own options are not the proposer's.
  for (const Args& args : std::vector<Args>{{"run", "-enroll"},
                                            {"enroll", "-poll", "5s"},
                                            {"-workdir", "/tmp"},
                                            {"status", "-name", "x"},
                                            {"install", "-caps", "c"},
                                            {"uninstall", "-z"}}) {
    EXPECT_EQ(run(pi::Run, args), 2) << args[0] << " " << args[1];
    EXPECT_EQ(out.str(), "");
  }
}

TEST_F(PiCommandsTest, SettingsComeFromTheProposersOwnFile) {
  config::File f;
  f.Server = "http://from-file";
  f.Hostname = "file-host";
  f.Token = "file-token";
  f.PollInterval = "9s";
  ASSERT_TRUE(config::SavePath(configPath(), f));
  // An agent's file beside it is not read.
  config::File agentFile;
  agentFile.AgentID = "agent-id";
  ASSERT_TRUE(config::SavePath(platform::joinPath(dir(), "agent.json"), agentFile));

  cliOpts opts;
  opts.Dir = dir();
  opts.Hostname = "opt-host";
  opts.Heartbeat = "45s";
  env.set("VORNA_HEARTBEAT", "1m");
  env.set("VORNA_SERVER", "http://from-env");
  std::ostringstream errs;
  const Merged m = loadMerged(opts, errs);
  EXPECT_EQ(m.path, configPath());
  EXPECT_EQ(m.file.Kind, "pi-agent");
  EXPECT_EQ(m.file.Server, "http://from-env");
  EXPECT_EQ(m.file.Hostname, "opt-host");
  EXPECT_EQ(m.file.AgentID, "");
  EXPECT_EQ(m.file.Token, "file-token");
  EXPECT_EQ(m.file.PollInterval, "9s");
  EXPECT_EQ(m.file.HeartbeatInterval, "45s");  // the option wins over the environment
  EXPECT_EQ(m.file.Workdir + m.file.Caps + m.file.StateDir, "");
  EXPECT_EQ(errs.str(), "");

  // Defaults, and the per-user file when neither -dir nor -config is given.
  env.unset("VORNA_SERVER");
  env.unset("VORNA_HEARTBEAT");
  const Merged d = loadMerged(cliOpts{}, errs);
  EXPECT_EQ(d.path, config::PathAt("", "pi-agent"));
  EXPECT_EQ(d.file.Server, "http://127.0.0.1:3100");
  EXPECT_EQ(d.file.PollInterval, "15s");
  EXPECT_EQ(d.file.HeartbeatInterval, "30s");

  testing::writeText(configPath(), "{not json");
  loadMerged(opts, errs);
  EXPECT_EQ(errs.str().rfind("config load: ", 0), 0u) << errs.str();
}

// A middleware started with an enroll token takes the proposer with the agent's option or its
// variable, the variable first.
TEST_F(PiCommandsTest, EnrollSendsTheEnrollToken) {
  mw.setEnrollToken("t0k-enroll");
  const std::string refused =
      R"(enroll failed: enroll: 401 {"error":"missing or invalid enroll token"})"
      "\n";
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    Args extra;
    std::string header;  // what the request carried ("" none)
    bool enrolled;
  } cases[] = {
      {"none", std::nullopt, {}, "", false},
      {"option", std::nullopt, {"-enroll-token", "t0k-enroll"}, "t0k-enroll", true},
      {"variable", "t0k-enroll", {}, "t0k-enroll", true},
      {"variable first", "t0k-enroll", {"--enroll-token=wrong"}, "t0k-enroll", true},
      {"blank variable", " ", {"-enroll-token", "t0k-enroll"}, "t0k-enroll", true},
      {"wrong token", std::nullopt, {"-enroll-token", "wrong"}, "wrong", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScopedEnv caseEnv;
    if (c.variable) {
      caseEnv.set("VORNA_ENROLL_TOKEN", *c.variable);
    } else {
      caseEnv.unset("VORNA_ENROLL_TOKEN");
    }
    const std::size_t before = mw.agents().size();
    Args args = {"-server",   mw.baseUrl(), "-dir", dir(),
                 "-hostname", "pi-host",    "-yes", "-allow-multi"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(run(cmdEnroll, args), c.enrolled ? 0 : 1) << err.str();
    EXPECT_EQ(mw.requests().back().header("X-Vorna-Enroll-Token"), c.header);
    EXPECT_EQ(mw.agents().size(), before + (c.enrolled ? 1 : 0));
    if (!c.enrolled) {
      EXPECT_EQ(err.str().substr(err.str().find("enroll failed")), refused);
    }
  }
}

TEST_F(PiCommandsTest, EnrollSavesTheProposerAndMasksItsCredentials) {
  const Args args = {"-server",   mw.baseUrl(), "-dir",    dir(),
                     "-hostname", "pi-host",    "-secret", "configured-secret"};
  ASSERT_EQ(run(cmdEnroll, args), 0) << err.str();
  const auto agents = mw.agents();
  ASSERT_EQ(agents.size(), 1u);
  const auto& a = agents[0];
  EXPECT_EQ(a.identity, "remediation-ai");
  EXPECT_EQ(err.str(), "wrote " + configPath() + "\nenrolled id=" + a.id + "\n");
  EXPECT_EQ(out.str(), "agent_id=" + a.id + " token=" + base::maskToken(a.token) +
                           " secret=" + base::maskSecret(a.secret) + "\n");
  auto saved = config::ReadFile(configPath());
  ASSERT_FALSE(saved.err);
  EXPECT_EQ(saved.file.Kind, "pi-agent");
  EXPECT_EQ(saved.file.AgentID, a.id);
  EXPECT_EQ(saved.file.Token, a.token);
  EXPECT_EQ(saved.file.Secret, a.secret);
  EXPECT_EQ(saved.file.Server, mw.baseUrl());

  // An answer without a secret leaves none saved, whatever was configured; -yes overwrites.
  mw.script("POST", "/agent/enroll", Answer{201, R"({"agentId":"p2","token":"tok-2"})"});
  ASSERT_EQ(run(cmdEnroll, {"-server", mw.baseUrl(), "-dir", dir(), "-hostname", "other-host",
                            "-secret", "configured-secret", "-yes"}),
            0)
      << err.str();
  saved = config::ReadFile(configPath());
  EXPECT_EQ(saved.file.AgentID, "p2");
  EXPECT_EQ(saved.file.Secret, "");
  EXPECT_EQ(out.str(), "agent_id=p2 token=******** secret=\n");

  // A refusal is reported with the token masked, and the file stays as it was.
  mw.script("POST", "/agent/enroll", Answer{403, "no"});
  EXPECT_EQ(run(cmdEnroll, {"-server", mw.baseUrl(), "-dir", dir(), "-yes"}), 1);
  EXPECT_EQ(err.str().substr(err.str().find("enroll failed")), "enroll failed: enroll: 403 no\n");
  EXPECT_EQ(config::ReadFile(configPath()).file.AgentID, "p2");
}

TEST_F(PiCommandsTest, SafeguardsUseTheProposersWording) {
  config::File existing;
  existing.AgentID = "old-id";
  existing.Token = "old-token";
  existing.Hostname = "pi-host";
  existing.Server = "http://old";
  ASSERT_TRUE(config::SavePath(configPath(), existing));
  EXPECT_EQ(run(cmdEnroll, {"-server", mw.baseUrl(), "-dir", dir()}, "y\n"), 1);
  EXPECT_EQ(err.str(),
            "Warning: a pi-agent is already installed in this directory\n"
            "  path      " +
                configPath() +
                "\n"
                "  agentId   old-id\n"
                "  hostname  pi-host\n"
                "Re-enrolling overwrites this file. The previous token and HMAC secret stop "
                "working.\n"
                "Overwrite the existing pi-agent in this directory? [y/N] (or pass -yes) \n"
                "refusing: not a tty; re-run with -yes\n"
                "enroll cancelled\n");

  // Other agents for the same host name, letter case counting: neither the proposer's own row
  // nor a row for the host name in other letters is one.
  mw.addAgent("Pi-Host");
  devmw::AgentCreds self;
  self.id = "old-id";
  mw.addAgent("pi-host", self);
  ASSERT_EQ(run(cmdEnroll, {"-server", mw.baseUrl(), "-dir", dir(), "-yes"}), 0) << err.str();
  const std::size_t before = mw.agents().size();
  mw.addAgent("pi-host");
  // The enrolled proposer's row is its own now; the row of the id it replaced is another's.
  EXPECT_EQ(run(cmdEnroll, {"-server", mw.baseUrl(), "-dir", dir(), "-yes"}), 1);
  const std::string errs = err.str();
  EXPECT_NE(errs.find("Warning: 2 other agent(s) already enrolled for hostname \"pi-host\"\n"
                      "Put each instance in its own -dir so credentials are not overwritten.\n"
                      "Allow another agent on this host? [y/N] (or pass -allow-multi) \n"
                      "refusing: not a tty; re-run with -allow-multi\n"
                      "enroll cancelled\n"),
            std::string::npos)
      << errs;
  EXPECT_EQ(mw.agents().size(), before + 1);  // nothing enrolled

  // A middleware that answers with something other than an agent list is no reason to stop.
  for (const Answer& a : {Answer{500, "down"}, Answer{200, "{\"id\":1}"}, Answer{200, "[1]"}}) {
    mw.script("GET", "/agents", a);
    EXPECT_EQ(run(cmdEnroll, {"-server", mw.baseUrl(), "-dir", dir(), "-yes", "-hostname",
                              "pi-host", "-id", "not-listed"}),
              0)
        << a.body << ": " << err.str();
    EXPECT_EQ(err.str().find("warning"), std::string::npos) << err.str();
  }
}

TEST_F(PiCommandsTest, LegacyFormEnrollsThenRunsAndASecondRunPostsNothing) {
  addDiagnosedIncident("inc-7");
  ASSERT_EQ(run(cmdLegacy, {"-enroll", "-server", mw.baseUrl(), "-dir", dir(), "-hostname",
                            "pi-host", "-once"}),
            0)
      << err.str();
  EXPECT_NE(err.str().find("enrolled id="), std::string::npos) << err.str();
  ASSERT_EQ(mw.changes().size(), 1u);
  EXPECT_EQ(mw.changes()[0]["planId"], "clean-disk");
  EXPECT_NE(mw.changes()[0]["reason"].get<std::string>().find("inc-7"), std::string::npos);

  ASSERT_EQ(run(pi::Run, {"run", "-dir", dir(), "-once"}), 0) << err.str();
  EXPECT_EQ(mw.changes().size(), 1u);
  EXPECT_TRUE(mw.heartbeats(config::ReadFile(configPath()).file.AgentID).empty());

  // A refused safeguard runs nothing.
  const std::size_t polls = diagnoseCalls();
  EXPECT_EQ(run(cmdLegacy, {"-enroll", "-server", mw.baseUrl(), "-dir", dir(), "-once"}), 1);
  EXPECT_NE(err.str().find("enroll cancelled\n"), std::string::npos);
  EXPECT_EQ(diagnoseCalls(), polls);
}

TEST_F(PiCommandsTest, RunAsksTheConfiguredModelAndNeverShowsItsKey) {
  testing::FakeLLM model;
  const std::string key = "sk-test-91c3e5";
  env.set("VORNA_AI_API_KEY", key).set("VORNA_AI_API_BASE", model.baseUrl());
  model.answer({.body = testing::FakeLLM::withContent(R"({"planId":"restart-web","reason":"r"})")});
  mw.addPlan(Json{{"id", "restart-web"}, {"title", "Restart web"}, {"enabled", true}});
  addDiagnosedIncident("inc-9");
  const Client c = enrolledClient();
  ASSERT_EQ(run(cmdRun, {"-server", mw.baseUrl(), "-id", c.AgentID, "-token", c.Token, "-dir",
                         dir(), "-once"}),
            0)
      << err.str();
  ASSERT_EQ(mw.changes().size(), 1u);
  EXPECT_EQ(mw.changes()[0]["planId"], "restart-web");
  EXPECT_EQ(model.requests().size(), 1u);
  EXPECT_EQ((out.str() + err.str()).find(key), std::string::npos);
}

TEST_F(PiCommandsTest, RunNeedsCredentials) {
  EXPECT_EQ(run(cmdRun, {"-dir", dir(), "-once"}), 1);
  EXPECT_EQ(err.str(), "-id and -token required (use enroll first)\n");
  EXPECT_EQ(run(cmdLegacy, {"-id", "x", "-dir", dir()}), 1);
  EXPECT_EQ(diagnoseCalls(), 0u);
}

TEST_F(PiCommandsTest, OneCycleSendsNoHeartbeatAndItsOutcomeIsTheExitCode) {
  const Client c = enrolledClient();
  addDiagnosedIncident("inc-1");
  ScriptedSleeper sleeper(std::chrono::hours(1), 0);
  std::istringstream in;
  base::Io io{in, out, err};
  EXPECT_EQ(runProposer(base::Context::background(), c, true, std::chrono::seconds(15),
                        std::chrono::seconds(30), io, sleeper),
            0);
  EXPECT_EQ(mw.changes().size(), 1u);

  // A failing cycle: its line has the token masked.
  mw.script("GET", "/agent/[^/]+/[^/]+/diagnose", Answer{500, "token " + c.Token + " broke"});
  EXPECT_EQ(runProposer(base::Context::background(), c, true, std::chrono::seconds(15),
                        std::chrono::seconds(30), io, sleeper),
            1);
  EXPECT_EQ(err.str().rfind("cycle: GET /agent/" + c.AgentID + "/[REDACTED]/diagnose: 500 ", 0), 0u)
      << err.str();
  EXPECT_EQ(err.str().find(c.Token), std::string::npos);
  EXPECT_TRUE(mw.heartbeats(c.AgentID).empty());
  EXPECT_TRUE(sleeper.waits().empty());
}

TEST_F(PiCommandsTest, LoopTicksOnItsIntervalAndEndsWithTheContext) {
  const Client c = enrolledClient();
  const base::Context ctx = base::Context::background().withCancel();
  // Three ticks pass at once, the fourth wait lasts until the context ends.
  ScriptedSleeper sleeper(std::chrono::hours(1), 3);
  std::istringstream in;
  base::Io io{in, out, err};
  std::atomic<int> code = -1;
  std::jthread loop([&] {
    code =
        runProposer(ctx, c, false, std::chrono::seconds(15), std::chrono::seconds(0), io, sleeper);
  });
  const CancelOnExit stop{ctx};
  // The fourth wait begins after the fourth cycle.
  ASSERT_TRUE(sleeper.waitForWaits(4, std::chrono::seconds(60)));
  ctx.cancel();
  loop.join();
  EXPECT_EQ(code, 0);
  EXPECT_EQ(diagnoseCalls(), 4u);
  EXPECT_TRUE(mw.heartbeats(c.AgentID).empty());  // a heartbeat interval of 0 sends none
  // The ticks fall every 15 s from the start, whatever the cycles take: as these waits pass at
  // once, each one is for the next tick on that schedule.
  const auto waits = sleeper.waits();
  for (std::size_t i = 0; i < waits.size(); ++i) {
    const auto due = std::chrono::seconds(15) * static_cast<int>(i + 1);
    EXPECT_LE(waits[i], due) << i;
    EXPECT_GT(waits[i], due - std::chrono::seconds(10)) << i;
  }
}

TEST_F(PiCommandsTest, HeartbeatSaysIdleThenAliveBesideTheLoop) {
  Client c = enrolledClient();
  const base::Context ctx = base::Context::background().withCancel();
  // The heartbeat's interval is the short one: it ticks twice, the poll never does.
  ScriptedSleeper sleeper(std::chrono::minutes(1), 2);
  std::istringstream in;
  base::Io io{in, out, err};
  std::jthread loop([&] {
    runProposer(ctx, c, false, std::chrono::hours(2), std::chrono::seconds(30), io, sleeper);
  });
  const CancelOnExit stop{ctx};
  // Three heartbeat waits (the third after the third beat) and the loop's first (after the
  // first cycle).
  ASSERT_TRUE(sleeper.waitForWaits(4, std::chrono::seconds(60)));
  ctx.cancel();
  loop.join();
  const auto beats = mw.heartbeats(c.AgentID);
  ASSERT_EQ(beats.size(), 3u);
  EXPECT_EQ(beats[0]["status"], "idle");
  EXPECT_EQ(beats[1]["status"], "alive");
  EXPECT_EQ(beats[2]["status"], "alive");
  EXPECT_EQ(beats[0]["hostname"], "pi-host");
  EXPECT_EQ(diagnoseCalls(), 1u);
  EXPECT_EQ(err.str(), "");
}

TEST_F(PiCommandsTest, UnderTheServiceManagerItRunsUntilStopped) {
  using platform::ServiceState;
  Client c = enrolledClient();
  cliOpts opts;
  opts.Server = mw.baseUrl();
  opts.Hostname = "pi-host";
  opts.Token = c.Token;
  opts.ID = c.AgentID;
  opts.Interval = "1h";
  opts.Heartbeat = "0";
  opts.Dir = tmp / "cfg";
  std::string ranAs;
  std::vector<platform::ServiceStatus> reports;
  std::mutex mu;
  platform::ServiceExit exit{};
  const service::ServiceManager manager{
      .isService = [] { return true; },
      .run =
          [&](std::string_view name, platform::ServiceHandler handler) {
            ranAs = std::string(name);
            platform::ServiceChannel channel([&](const platform::ServiceStatus& s) {
              std::lock_guard lock(mu);
              reports.push_back(s);
            });
            std::jthread service([&] { exit = handler({}, channel); });
            // Stopped once the first cycle has asked for incidents.
            mw.waitForRequests([](const auto& reqs) { return count(reqs, "/diagnose") == 1; },
                               std::chrono::seconds(60));
            channel.deliver(platform::ServiceControl::Stop);
            service.join();
            channel.close();
            return base::MaybeError{};
          }};
  std::istringstream in;
  base::Io io{in, out, err};
  EXPECT_EQ(doRun(opts, io, manager), 0);
  EXPECT_EQ(ranAs, "vorna-pi-agent-cfg");
  EXPECT_EQ(exit, (platform::ServiceExit{.serviceSpecific = false, .code = 0}));
  // Stop pending comes again with the next check point for as long as the work winds down.
  std::vector<ServiceState> states;
  std::uint32_t checkPoint = 0;
  for (const auto& r : reports) {
    if (states.empty() || states.back() != r.state) states.push_back(r.state);
    if (r.state == ServiceState::StopPending) {
      EXPECT_EQ(r.checkPoint, ++checkPoint);
    }
  }
  EXPECT_EQ(states, (std::vector<ServiceState>{ServiceState::StartPending, ServiceState::Running,
                                               ServiceState::StopPending}));
  EXPECT_EQ(diagnoseCalls(), 1u);
}

TEST_F(PiCommandsTest, ServiceNamesFollowTheDirectoryUnchanged) {
  std::filesystem::create_directories(tmp / "My Agent");
  std::filesystem::create_directories(tmp / "vorna");
  std::filesystem::create_directories(tmp / "cfg");
  env.set("VORNA_CONFIG_DIR", tmp / "cfg");
  struct Case {
    std::string dir, want;
  } cases[] = {
      {"", "vorna-pi-agent"},
      {"   ", "vorna-pi-agent"},
      {tmp / "My Agent", "vorna-pi-agent-My Agent"},
      {tmp / "vorna", "vorna-pi-agent"},
      // The per-user directory gets no exception, unlike the agent's.
      {tmp / "cfg", "vorna-pi-agent-cfg"},
  };
  for (const auto& c : cases) EXPECT_EQ(defaultUnitName(c.dir), c.want) << c.dir;

  cliOpts opts;
  opts.Dir = tmp / "My Agent";
  auto spec = serviceSpec({}, opts);
  ASSERT_TRUE(spec) << spec.error().message();
  const std::string data = platform::joinPath(tmp / "machine/vorna", "vorna-pi-agent-My Agent");
  const std::string config = platform::joinPath(data, "pi-agent.json");
  const std::string log = platform::joinPath(data, "service.log");
  const std::string bin = platform::joinPath(tmp / "programs/vorna", "vorna-pi-agent-My Agent.exe");
  EXPECT_EQ(spec->Kind, "pi-agent");
  EXPECT_EQ(spec->DisplayName, "vorna pi-agent (propose changes, never execute)");
  EXPECT_EQ(spec->BinPath, bin);
  const Args args = {"pi",       "run",  "--name",     "vorna-pi-agent-My Agent",
                     "--config", config, "--log-file", log};
  EXPECT_EQ(spec->Args, args);
  Args line = {bin};
  line.insert(line.end(), args.begin(), args.end());
  EXPECT_EQ(spec->CommandLine, service::JoinCommand(line));
  EXPECT_EQ(spec->ConfigSource, platform::joinPath(tmp / "My Agent", "pi-agent.json"));
  EXPECT_EQ(spec->ConfigPath, config);
  opts.Name = "  Custom  ";
  EXPECT_EQ(serviceSpec({}, opts)->Name, "Custom");

  // The dry run prints the registration exactly, with no line feed added.
  ASSERT_EQ(run(cmdInstall, {"--dry-run", "-dir", tmp / "My Agent"}), 0) << err.str();
  EXPECT_EQ(out.str(), service::WindowsSCCommand(*spec));
  EXPECT_FALSE(std::filesystem::exists(tmp / "local/vorna"));
  ASSERT_EQ(run(cmdUninstall, {"--dry-run", "-dir", tmp / "My Agent"}), 0);
  EXPECT_EQ(out.str(),
            "sc.exe stop \"vorna-pi-agent-My Agent\"\n"
            "sc.exe delete \"vorna-pi-agent-My Agent\"\n");
}

TEST_F(PiCommandsTest, StatusShowsTheProposerWithCredentialsMasked) {
  config::File f;
  f.Server = "https://ops:hunter2@mw.example/base";
  f.Hostname = "pi-host";
  f.AgentID = "p-1";
  f.Token = std::string(40, 't');
  f.Secret = "s3cr3t";
  ASSERT_TRUE(config::SavePath(configPath(), f));
  ASSERT_TRUE(config::SavePath(platform::joinPath(dir(), "agent.json"), config::File{}));
  ASSERT_EQ(run(pi::Run, {"status", "-dir", dir()}), 0) << err.str();
  EXPECT_EQ(out.str(), "config: " + configPath() +
                           "\n"
                           "kind: pi-agent\n"
                           "server: https://ops:***@mw.example/base\n"
                           "hostname: pi-host\n"
                           "agentId: p-1\n"
                           "token: tttt\u2026\n"
                           "secret: ********\n"
                           "service: unknown\n"
                           "installed: agent, pi-agent\n");

  env.set("VORNA_AGENT_TOKEN", "short");
  ASSERT_EQ(run(pi::Run, {"status", "-dir", dir()}), 0);
  EXPECT_NE(out.str().find("\ntoken: ********\n"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace vorna::pi
