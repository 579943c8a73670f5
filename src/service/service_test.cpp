#include "service/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "support/child_program.h"
#include "support/fake_sc.h"
#include "support/files.h"
#include "support/temp_env.h"

namespace vorna::service {
namespace {

using namespace std::chrono_literals;
using platform::joinPath;
using testing::readText;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writePrivateText;
using testing::writeText;

constexpr const char* kRunning = testing::kScRunning;
constexpr const char* kStopped = testing::kScStopped;
constexpr const char* kMissing = testing::kScMissing;

// Each run of the fake sc.exe must answer within the tools' limit: a test of what happens at the
// limit takes a longer one where starting the fake took longer (testing::growingLimit).
using testing::growingLimit;

std::string limitText(std::chrono::milliseconds limit) {
  return limit % 1s == 0ms ? std::to_string(limit / 1s) + "s" : std::to_string(limit / 1ms) + "ms";
}

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ops_.timeout = std::chrono::seconds(20);  // a safety net; no test waits for it
    // The service's process and the event log are the system's: doubles that record.
    ops_.waitForExit = [this](std::uint32_t pid, base::Duration limit) -> base::Result<bool> {
      EXPECT_EQ(limit, ops_.timeout);
      waited_.push_back(pid);
      return processEnds_;
    };
    ops_.registerEvents = [this](std::string_view name, std::string_view exe) {
      registered_.push_back(std::string(name) + " " + std::string(exe));
      return registerErr_;
    };
    ops_.removeEvents = [this](std::string_view name) {
      removed_.emplace_back(name);
      return removeErr_;
    };
  }

  void answer(const std::string& action, const std::string& out, int rc = 0) {
    sc_.answer(action, out, rc);
  }
  void hang(const std::string& action) { sc_.hang(action); }
  std::vector<std::string> calls() const { return sc_.calls(); }

  TempDir tmp_;
  std::string bin_ = tmp_ / "bin";
  ScopedEnv env_;
  testing::FakeSc sc_{bin_, env_};
  Ops ops_;
  std::vector<std::uint32_t> waited_;
  base::Result<bool> processEnds_ = true;
  std::vector<std::string> registered_, removed_;
  base::MaybeError registerErr_, removeErr_;
};

TEST(InstallerQuoting, QuoteAndJoin) {
  struct Case {
    std::string arg, want;
  } cases[] = {
      {"plain", "plain"},
      {"a&b|c;$x<y>'z'\\", "a&b|c;$x<y>'z'\\"},
      {"C:\\Program Files\\vorna\\vorna-agent.exe",
       "\"C:\\Program Files\\vorna\\vorna-agent.exe\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"\"", "\"\\\"\""},
      {"a\tb", "\"a\tb\""},
      {"Grüße dir", "\"Grüße dir\""},
      {"", "\"\""},
      // Backslashes before a quote or the closing quote are doubled; elsewhere they stay.
      {"C:\\dir with space\\", "\"C:\\dir with space\\\\\""},
      {"b\\\"q", "\"b\\\\\\\"q\""},
      {"a\\b c", "\"a\\b c\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.arg), c.want) << c.arg;
  EXPECT_EQ(JoinCommand({"a", "", "b c"}), "a \"\" \"b c\"");
  EXPECT_EQ(JoinCommand({}), "");
}

TEST(InstallerNames, BinaryNameAndCommandLine) {
  struct Case {
    Spec spec;
    std::string binary;
  } cases[] = {
      {{.Kind = "agent"}, "vorna-agent.exe"},
      {{.Kind = "pi-agent"}, "vorna-pi-agent.exe"},
      {{.Kind = "PI-agent"}, "vorna-agent.exe"},
      {{.Name = "svc", .Kind = "pi-agent"}, "svc.exe"},
      {{.Name = "Svc.EXE"}, "Svc.EXE"},
      {{.Name = "x.eXe"}, "x.eXe"},
      {{.Name = "exe"}, "exe.exe"},
      {{.Name = "a.exe.bak"}, "a.exe.bak.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(BinaryName(c.spec), c.binary) << c.spec.Name;

  EXPECT_EQ((Spec{.CommandLine = " x y ", .BinPath = "/b"}).commandLine(), " x y ");
  EXPECT_EQ((Spec{.CommandLine = " \t", .Args = {"run"}}).commandLine(), "");
  EXPECT_EQ((Spec{.CommandLine = " ", .BinPath = "/a b/v.exe", .Args = {"run", "--config", ""}})
                .commandLine(),
            "\"/a b/v.exe\" run --config \"\"");  // the empty value keeps its place
}

// The service runs as the system account: its program lies in the machine-wide directory
// whatever scope is asked for, never in one the installing user may write.
TEST(InstallerNames, BinPathIsMachineWide) {
  ScopedEnv env;
  env.set("HOME", "/home/u").set("USERPROFILE", "/home/u").set("LOCALAPPDATA", "/l");
  const auto path = [](std::string dir, std::string sub) {
    return joinPath(joinPath(dir, sub), "vorna-agent.exe");
  };
  struct Case {
    const char* programs;  // nullptr: unset
    Options opts;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"/pf", {}, path("/pf", "vorna")},
      {"/pf", {.User = true}, path("/pf", "vorna")},
      {"/pf", {.System = true}, path("/pf", "vorna")},
      {" ", {.User = true}, path("C:\\Program Files", "vorna")},
      {nullptr, {}, path("C:\\Program Files", "vorna")},
      {"/pf", {.System = true, .BinDir = "  /opt/my dir  "}, path("/opt", "my dir")},
      {"/pf", {.BinDir = " \t"}, path("/pf", "vorna")},
  };
  for (const auto& c : cases) {
    c.programs ? env.set("ProgramFiles", c.programs) : env.unset("ProgramFiles");
    EXPECT_EQ(BinPath(c.opts, Spec{.Kind = "agent"}), c.want) << c.want;
  }
  env.set("ProgramData", " /pd ");
  EXPECT_EQ(DataDir("vorna-agent-web"), joinPath("/pd", "vorna/vorna-agent-web"));
  env.unset("ProgramData");
  EXPECT_EQ(DataDir("x"), joinPath(joinPath(platform::systemConfigRoot(), "vorna"), "x"));
}

TEST_F(InstallerTest, DryRunRendersOneLineAndTouchesNothing) {
  env_.set("ProgramFiles", tmp_ / "local app");
  writeText(tmp_ / "src.exe", "binary");
  Spec spec{.Kind = "agent",
            .Args = {"run", "--config", "/etc/my conf.json"},
            .Source = tmp_ / "src.exe"};
  const auto res = Install({.DryRun = true}, spec, ops_);
  ASSERT_FALSE(res.err) << res.err->message();
  const std::string bin = joinPath(tmp_ / "local app", "vorna/vorna-agent.exe");
  EXPECT_EQ(res.rendered, "sc.exe create vorna-agent binPath= \"\\\"" + bin +
                              "\\\" run --config \\\"/etc/my conf.json\\\"\" start= auto "
                              "DisplayName= \"vorna vorna-agent\"");
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "local app"));

  spec.CommandLine = "x \"y\"";
  spec.DisplayName = "My \"Agent\"";
  EXPECT_EQ(Render(spec).Name, "vorna-agent");
  EXPECT_EQ(Render(spec).Text,
            "sc.exe create vorna-agent binPath= \"x \\\"y\\\"\" start= auto DisplayName= "
            "\"My \\\"Agent\\\"\"");
  // A name with a space is one argument on the printed line too, so that it can be pasted.
  spec.Name = "My Svc";
  EXPECT_EQ(Render(spec).Text,
            "sc.exe create \"My Svc\" binPath= \"x \\\"y\\\"\" start= auto DisplayName= "
            "\"My \\\"Agent\\\"\"");
}

// The whole install: a running service stopped before its binary is replaced, the copy
// (labelled by restorecon) before anything is registered, then the registration sequence, with
// every argument reaching sc.exe intact however odd the name.
TEST_F(InstallerTest, InstallSequence) {
  // Windows allows no quote in a file name (the binary is named after the service) and, in the
  // calls made here, no path longer than 260 characters.
  const std::string oddName = platform::hostOS() == "windows"
                                  ? "Dienst 'ü' & %PATH% " + std::string(130, 'x')
                                  : "Dienst \"ü\" " + std::string(190, 'x');
  struct Case {
    std::string what;
    std::string name;
    std::string queryOut;
    int queryRc, startRc;
    bool running, stops;
    std::string wantErr;
  } cases[] = {
      {"new service", "vorna-agent", kMissing, 1060, 0, false, false, ""},
      {"running service", "vorna-agent", kRunning, 0, 0, true, true, ""},
      {"odd name", oddName, kMissing, 1060, 0, false, false, ""},
      {"start fails", "vorna-agent", kStopped, 0, 5, false, true, "sc.exe start: exit status 5"},
  };
  writeText(tmp_ / "src.exe", "new binary");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sc_.clearCalls();
    waited_.clear();
    registered_.clear();
    answer("query", c.queryOut, c.queryRc);
    answer("queryex", "SERVICE_NAME: x\n        PID                : 4242\n");
    if (c.running) sc_.then("stop", kStopped);
    answer("create", "", c.stops ? 1073 : 0);  // exists already
    answer("start", "", c.startRc);
    const std::string dir = tmp_ / ("Program Files/é " + c.what);
    const Spec spec{.Name = c.name, .Args = {"run"}, .Source = tmp_ / "src.exe"};
    const auto res = Install({.BinDir = dir}, spec, ops_);

    const std::string bin = platform::joinPath(dir, BinaryName(spec));
    EXPECT_EQ(readText(bin), "new binary");
    std::vector<std::string> want = {"sc.exe [query] [" + c.name + "]"};
    if (c.running) {
      want.push_back("sc.exe [queryex] [" + c.name + "]");
      want.push_back("sc.exe [stop] [" + c.name + "]");
      want.push_back("sc.exe [query] [" + c.name + "]");
    }
    want.insert(want.end(),
                {
                    "restorecon [" + bin + "]",
                    "sc.exe [query] [" + c.name + "]",
                    "sc.exe [create] [" + c.name + "] [binPath=] [" + JoinCommand({bin, "run"}) +
                        "] [start=] [auto] [DisplayName=] [vorna " + c.name + "]",
                });
    if (c.stops) want.push_back("sc.exe [stop] [" + c.name + "]");
    want.push_back("sc.exe [start] [" + c.name + "]");
    EXPECT_EQ(calls(), want);
    EXPECT_EQ(res.err ? res.err->message() : "", c.wantErr);
    EXPECT_NE(res.rendered.find(Quote(JoinCommand({bin, "run"}))), std::string::npos);
    // The stopped service's process ended before its file was replaced; the event source names
    // the installed file.
    EXPECT_EQ(waited_, c.running ? std::vector<std::uint32_t>{4242} : std::vector<std::uint32_t>{});
    EXPECT_EQ(registered_, std::vector<std::string>{c.name + " " + bin});
    EXPECT_TRUE(res.warnings.empty());
  }
}

TEST_F(InstallerTest, InstallFailsBeforeRegistering) {
  // The copy fails: nothing is registered and no temporary file stays; a service stopped for the
  // copy runs again on its old binary.
  const std::string dir = tmp_ / "dest";
  const std::string bin = joinPath(dir, "vorna-agent.exe");
  answer("query", kRunning);
  sc_.then("stop", kStopped);
  auto res = Install({.BinDir = dir}, {.Source = tmp_ / "missing.exe"}, ops_);
  ASSERT_TRUE(res.err);
  EXPECT_TRUE(res.err->message().starts_with("copy binary to " + bin + ": ")) << res.err->message();
  EXPECT_EQ(calls(), (std::vector<std::string>{
                         "sc.exe [query] [vorna-agent]", "sc.exe [queryex] [vorna-agent]",
                         "sc.exe [stop] [vorna-agent]", "sc.exe [query] [vorna-agent]",
                         "sc.exe [start] [vorna-agent]"}));
  EXPECT_TRUE(registered_.empty());
  EXPECT_FALSE(std::filesystem::exists(platform::fsPath(bin + ".tmp")));

  // A service that does not stop in time keeps its binary; nothing is registered.
  writeText(tmp_ / "src.exe", "new binary");
  const auto limit = growingLimit([&](std::chrono::milliseconds limit) {
    sc_.clearCalls();
    writeText(bin, "old binary");
    answer("query", kRunning);
    ops_.timeout = limit;
    res = Install({.BinDir = dir}, {.Source = tmp_ / "src.exe"}, ops_);
    return res.err && res.err->message().ends_with("still running after " + limitText(limit));
  });
  ASSERT_TRUE(res.err);
  EXPECT_EQ(
      res.err->message(),
      "copy binary to " + bin + ": service vorna-agent still running after " + limitText(limit));
  EXPECT_EQ(readText(bin), "old binary");
  for (const auto& call : calls()) EXPECT_EQ(call.find("create"), std::string::npos) << call;
  sc_.clearCalls();
  answer("query", kMissing, 1060);
  EXPECT_FALSE(std::filesystem::exists(platform::fsPath(bin + ".tmp")));

  // No sc.exe on the search path: nothing is copied either.
  sc_.removeProgram("sc.exe");
  env_.set("PATH", bin_);
  res = Install({.BinDir = dir}, {.Source = tmp_ / "src.exe"}, ops_);
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.err->message(), "sc.exe not found; cannot register the Windows service");
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(readText(bin), "old binary");
}

// The service's own directory is made private and gets the configuration, without the per-user
// directories that enrolling wrote into it (the command line names the service's own); an update
// without a source keeps the copy in place; without either nothing is copied or registered.
TEST_F(InstallerTest, InstallPlacesTheConfigurationPrivately) {
  const std::string data = joinPath(tmp_ / "ProgramData", "vorna/svc");
  const std::string source = tmp_ / "agent.json";
  const Spec spec{.Name = "svc",
                  .Args = {"run"},
                  .ConfigSource = source,
                  .ConfigPath = joinPath(data, "agent.json"),
                  .PrivateDirs = {joinPath(data, "state"), joinPath(data, "work")}};
  answer("query", kMissing, 1060);
  const std::string bins = tmp_ / "Program Files";

  writePrivateText(source, R"({"kind":"agent","server":"http://mw","token":"tok-1","secret":"s",)"
                           R"("workdir":"/home/a/work","stateDir":"/home/a/state"})");
  auto res = Install({.BinDir = bins}, spec, ops_);
  ASSERT_FALSE(res.err) << res.err->message();
  const auto copied = config::ReadFile(spec.ConfigPath);
  ASSERT_FALSE(copied.err) << copied.err->message();
  EXPECT_EQ(copied.file.Token, "tok-1");
  EXPECT_EQ(copied.file.Server, "http://mw");
  EXPECT_EQ(copied.file.Workdir + copied.file.StateDir, "");
  for (const auto& dir :
       {joinPath(tmp_ / "ProgramData", "vorna"), data, spec.PrivateDirs[0], spec.PrivateDirs[1]}) {
    EXPECT_TRUE(platform::isOwnerOnly(dir)) << dir;
  }
  EXPECT_TRUE(platform::isOwnerOnly(spec.ConfigPath));

  // An update from a host where the source is gone keeps what is in place.
  platform::removeFile(source);
  sc_.clearCalls();
  res = Install({.BinDir = bins}, spec, ops_);
  ASSERT_FALSE(res.err) << res.err->message();
  EXPECT_EQ(config::ReadFile(spec.ConfigPath).file.Token, "tok-1");
  EXPECT_FALSE(calls().empty());

  // Nothing to copy and nothing in place: the service could not start, so it is not installed.
  platform::removeFile(spec.ConfigPath);
  sc_.clearCalls();
  res = Install({.BinDir = tmp_ / "other bins"}, spec, ops_);
  ASSERT_TRUE(res.err);
  EXPECT_EQ(res.err->message(), "copy configuration " + source + " to " + spec.ConfigPath + ": " +
                                    source + " not found; enroll first");
  EXPECT_TRUE(calls().empty());
  EXPECT_FALSE(platform::exists(tmp_ / "other bins"));
}

TEST_F(InstallerTest, Uninstall) {
  answer("stop", "", 1062);  // not started: ignored
  EXPECT_FALSE(Uninstall({}, {.Name = "svc a"}, ops_));
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"sc.exe [stop] [svc a]", "sc.exe [delete] [svc a]"}));
  EXPECT_EQ(removed_, std::vector<std::string>{"svc a"});

  // The event source goes even when the service was gone; the deletion's error comes first.
  answer("delete", "", 6);
  removeErr_ = base::Error("event log: remove source svc a: Access is denied");
  auto err = Uninstall({}, {.Name = "svc a"}, ops_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "sc.exe delete: exit status 6");
  EXPECT_EQ(removed_.size(), 2u);
  answer("delete", "");
  err = Uninstall({}, {.Name = "svc a"}, ops_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "event log: remove source svc a: Access is denied");

  sc_.clearCalls();
  removed_.clear();
  EXPECT_FALSE(Uninstall({.DryRun = true}, {.Name = "svc a"}, ops_));
  EXPECT_TRUE(calls().empty());
  EXPECT_TRUE(removed_.empty());
}

// The copy waits for the stopped service's process, as sc.exe queryex named it before the stop,
// to end: a process still there at the limit keeps the old binary and registers nothing; one
// that cannot be watched is left to the copy.
TEST_F(InstallerTest, InstallWaitsForTheServiceProcess) {
  const std::string dir = tmp_ / "dest";
  const std::string bin = joinPath(dir, "vorna-agent.exe");
  writeText(tmp_ / "src.exe", "new binary");
  struct Case {
    std::string what, queryex;
    base::Result<bool> ends;
    std::vector<std::uint32_t> waited;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {"ends", "        PID                : 4242\r\n", true, {4242}, ""},
      {"still running",
       "PID : 77",
       false,
       {77},
       "copy binary to " + bin + ": service vorna-agent process 77 still running after 20s"},
      {"cannot be watched",
       "PID : 77",
       base::fail("wait for process 77: Access is denied."),
       {77},
       ""},
      {"not running", "PID : 0", true, {}, ""},
      {"no pid", "", true, {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeText(bin, "old binary");
    sc_.clearCalls();
    waited_.clear();
    registered_.clear();
    answer("query", kRunning);
    sc_.then("stop", kStopped);
    answer("queryex", c.queryex);
    processEnds_ = c.ends;
    const auto res = Install({.BinDir = dir}, {.Source = tmp_ / "src.exe"}, ops_);
    EXPECT_EQ(res.err ? res.err->message() : "", c.wantErr);
    EXPECT_EQ(waited_, c.waited);
    EXPECT_EQ(readText(bin), c.wantErr.empty() ? "new binary" : "old binary");
    EXPECT_EQ(registered_.size(), c.wantErr.empty() ? 1u : 0u);
  }
}

TEST(InstallerQueryex, Pid) {
  struct Case {
    std::string out;
    std::uint32_t pid;
  } cases[] = {
      {"SERVICE_NAME: vorna-agent\n        TYPE               : 10  WIN32_OWN_PROCESS\n"
       "        STATE              : 4  RUNNING\n        PID                : 1234\n"
       "        FLAGS              :\n",
       1234},
      {"  PID:7\r\n", 7},
      {"PID : 4294967295", 4294967295u},
      {"PID : 4294967296", 0},
      {"PID : 12ab", 0},
      {"PID : -5", 0},
      {"PIDS : 5\nSERVICE_PID : 6\n", 0},
      {"PID : \nPID : 9", 0},  // the first PID line counts
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(queryexPid(c.out), c.pid) << c.out;
}

// Without administrator rights the event source cannot be registered: the install goes on and
// says so in a warning.
TEST_F(InstallerTest, EventSourceFailureIsAWarning) {
  const std::string dir = tmp_ / "dest";
  writeText(tmp_ / "src.exe", "new binary");
  answer("query", kMissing, 1060);
  registerErr_ = base::Error("event log: register source vorna-agent: Access is denied");
  auto res = Install({.BinDir = dir}, {.Source = tmp_ / "src.exe"}, ops_);
  EXPECT_FALSE(res.err) << res.err->message();
  EXPECT_EQ(res.warnings, std::vector<std::string>{
                              "warning: event log: register source vorna-agent: Access is denied"});
  EXPECT_EQ(registered_,
            std::vector<std::string>{"vorna-agent " + joinPath(dir, "vorna-agent.exe")});
  EXPECT_EQ(calls().back(), "sc.exe [start] [vorna-agent]");

  registered_.clear();
  res = Install({.DryRun = true, .BinDir = dir}, {.Source = tmp_ / "src.exe"}, ops_);
  EXPECT_TRUE(res.warnings.empty());
  EXPECT_TRUE(registered_.empty());
}

TEST_F(InstallerTest, ControlRunsTheActionOnlyOnAnInstalledService) {
  const std::string notInstalled =
      "service vorna-pi-agent is not installed; run: vorna-agent install";
  struct Case {
    std::string what, queryOut;
    int queryRc;
    std::string wantErr;
    bool acts;
  } cases[] = {
      {"installed", kStopped, 0, "", true},
      {"does not exist", kMissing, 1060, notInstalled, false},
      {"FAILED with status 0", kMissing, 0, notInstalled, false},
      {"query fails silently", "", 1, notInstalled, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sc_.clearCalls();
    answer("query", c.queryOut, c.queryRc);
    const auto err = Control("start", {}, {.Kind = "pi-agent"}, ops_);
    EXPECT_EQ(err ? err->message() : "", c.wantErr);
    std::vector<std::string> want = {"sc.exe [query] [vorna-pi-agent]"};
    if (c.acts) want.push_back("sc.exe [start] [vorna-pi-agent]");
    EXPECT_EQ(calls(), want);
  }

  answer("query", kRunning);
  answer("stop", "", 7);
  const auto err = Control("stop", {}, {.Kind = "pi-agent"}, ops_);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "sc.exe stop: exit status 7");

  sc_.removeProgram("sc.exe");
  const auto missing = Control("start", {}, {.Kind = "pi-agent"}, ops_);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->message(), notInstalled);
}

TEST_F(InstallerTest, IsActiveAndResolveScope) {
  struct Case {
    std::string out;
    int rc;
    std::string want;
    bool installed;
  } cases[] = {
      {kRunning, 0, "active", true},
      {kStopped, 0, "inactive", true},
      {"STATE: 1 STOPPED\nSTATE: 4 RUNNING\n", 0, "active", true},
      {"STATE : 3  STOP_PENDING\n", 0, "unknown", true},
      {"", 0, "unknown", true},
      {"\x01\xff garbage", 0, "unknown", true},
      {kMissing, 1060, "unknown", false},
      {kRunning, 5, "unknown", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    answer("query", c.out, c.rc);
    EXPECT_EQ(IsActive({.System = true}, {}, ops_), c.want);
    const Options scope = ResolveScope({.DryRun = true, .BinDir = "/x"}, {}, ops_);
    EXPECT_EQ(scope.System, c.installed);
    EXPECT_EQ(scope.User, !c.installed);
    EXPECT_FALSE(scope.DryRun);
    EXPECT_EQ(scope.BinDir, "");
  }
  const Options chosen{.DryRun = true, .User = true, .BinDir = "/x"};
  const Options kept = ResolveScope(chosen, {}, ops_);
  EXPECT_TRUE(kept.User && kept.DryRun && !kept.System && kept.BinDir == "/x");
  EXPECT_EQ(calls().size(), 2 * std::size(cases));  // the chosen scope queried nothing

  sc_.removeProgram("sc.exe");
  EXPECT_EQ(IsActive({}, {}, ops_), "unknown");
}

TEST_F(InstallerTest, HangingScEndsAtTheLimit) {
  ops_.timeout = 200ms;
  hang("query");
  EXPECT_EQ(IsActive({}, {}, ops_), "unknown");
  EXPECT_FALSE(unitInstalled({}, ops_));

  // The query that finds the service installed must answer within the limit.
  sc_.remove("query.hang");
  base::MaybeError err;
  const auto limit = growingLimit([&](std::chrono::milliseconds limit) {
    ops_.timeout = limit;
    answer("query", kRunning);
    hang("stop");
    err = Control("stop", {}, {}, ops_);
    return err && err->message().starts_with("sc.exe stop:");
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "sc.exe stop: no answer within " + limitText(limit) + "; killed");
}

// What POSIX adds (modes, a reader or a read-only file at the target) is in
// service_posix_test.cpp.
TEST_F(InstallerTest, InstallBinaryReplacesAtomically) {
  const std::string src = tmp_ / "build/vorna-agent";
  const std::string dst = tmp_ / "new dir/sub/vorna-agent.exe";
  std::filesystem::create_directories(platform::fsPath(tmp_ / "build"));
  // What installBinary failed with, or "".
  const auto install = [&](const std::string& from, const std::string& to) {
    const auto err = installBinary(from, to, ops_);
    return err ? err->message() : std::string();
  };
  writeText(src, "v1");
  ASSERT_EQ(install(src, dst), "");
  EXPECT_EQ(readText(dst), "v1");

  // A stale temporary file from an interrupted copy is replaced.
  writeText(dst + ".tmp", "stale and much longer");
  writeText(src, "version 2");
  ASSERT_EQ(install(src, dst), "");
  EXPECT_EQ(readText(dst), "version 2");
  EXPECT_FALSE(std::filesystem::exists(platform::fsPath(dst + ".tmp")));

  // Installing the binary onto itself, under another spelling or a hard link: nothing is copied,
  // the label is still refreshed.
  sc_.clearCalls();
  std::filesystem::create_hard_link(platform::fsPath(dst), platform::fsPath(tmp_ / "link.exe"));
  ASSERT_EQ(install(tmp_ / "new dir/sub/../sub/vorna-agent.exe", dst), "");
  ASSERT_EQ(install(tmp_ / "link.exe", dst), "");
  EXPECT_TRUE(
      std::filesystem::equivalent(platform::fsPath(tmp_ / "link.exe"), platform::fsPath(dst)));
  EXPECT_FALSE(std::filesystem::exists(platform::fsPath(dst + ".tmp")));
  EXPECT_EQ(calls(),
            (std::vector<std::string>{"restorecon [" + dst + "]", "restorecon [" + dst + "]"}));

  EXPECT_EQ(install("", dst), "");
  EXPECT_EQ(install(src, ""), "");
  const auto err = installBinary(tmp_ / "missing", tmp_ / "out/x.exe", ops_);
  ASSERT_TRUE(err);
  EXPECT_FALSE(std::filesystem::exists(platform::fsPath(tmp_ / "out/x.exe.tmp")));
  EXPECT_FALSE(std::filesystem::exists(platform::fsPath(tmp_ / "out/x.exe")));
}

}  // namespace
}  // namespace vorna::service
