// End-to-end checks of the built program: words, texts, streams and exit codes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "cli/usage.h"
#include "devmw/server.h"
#include "support/agent_bin.h"
#include "support/files.h"
#include "support/other_user.h"
#include "support/run_binary.h"
#include "support/tls_certs.h"

namespace vorna {
namespace {

using testing::BinaryRun;

class Cli : public ::testing::Test {
 protected:
  BinaryRun agent(const std::vector<std::string>& args,
                  std::map<std::string, std::string> extraEnv = {},
                  const std::string& stdinPath = "/dev/null") {
    std::map<std::string, std::string> env = {
        {"HOME", tmp / "home"},           {"VORNA_CONFIG_DIR", tmp / "config"},
        {"ProgramData", tmp / "machine"}, {"XDG_CACHE_HOME", tmp / "cache"},
        {"PATH", "/usr/bin:/bin"},
    };
    for (auto& [k, v] : extraEnv) env[k] = v;
    return testing::runBinary(testing::kAgentBin, args, env, stdinPath);
  }
  testing::TempDir tmp;
};

const std::string kUsage(cli::kUsage);

TEST_F(Cli, HelpWordsPrintUsageOnStandardError) {
  ASSERT_EQ(kUsage.size(), 1363u);
  for (std::string word : {"-h", "help", "--help"}) {
    auto r = agent({word});
    EXPECT_EQ(r.code, 0) << word;
    EXPECT_EQ(r.out, "") << word;
    EXPECT_EQ(r.err, kUsage) << word;
  }
}

TEST_F(Cli, VersionIgnoresFurtherArguments) {
  auto r = agent({"version", "--bogus", "x"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "v0.2.0\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(Cli, UnknownWordsAreQuotedAndExitTwo) {
  struct Case {
    std::string word, shown;
  } cases[] = {{"Run", "\"Run\""}, {"RUN", "\"RUN\""}, {"", "\"\""}, {"a\tb", "\"a\\tb\""}};
  for (const auto& c : cases) {
    auto r = agent({c.word});
    EXPECT_EQ(r.code, 2) << c.word;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "unknown command " + c.shown + "\n" + kUsage);
  }
}

TEST_F(Cli, OptionErrorsAndHelpAfterAWordExitTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;  // empty when only the listing is printed
  } cases[] = {
      {{"run", "-h"}, ""},
      {{"run", "--help"}, ""},
      {{"-help"}, ""},
      {{"--h"}, ""},
      {{"run", "-bogus"}, "option provided but not defined: -bogus"},
      {{"enroll", "-server"}, "option needs an argument: -server"},
      {{"run", "-once=maybe"}, "invalid value \"maybe\" for flag -once: want true or false"},
      {{"-enroll=2"}, "invalid value \"2\" for flag -enroll: want true or false"},
  };
  for (const auto& c : cases) {
    auto r = agent(c.args);
    SCOPED_TRACE(c.args.back());
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, "");
    std::string listing = r.err;
    if (!c.firstLine.empty()) {
      ASSERT_TRUE(r.err.starts_with(c.firstLine + "\n")) << r.err;
      listing = r.err.substr(c.firstLine.size() + 1);
    }
    EXPECT_TRUE(listing.starts_with("Usage of vorna-agent:\n")) << r.err;
    EXPECT_NE(listing.find("  -allow-multi\n"), std::string::npos);
    EXPECT_NE(listing.find("  -require-signature\n"), std::string::npos);
    EXPECT_NE(listing.find("Per-agent HMAC secret from enroll"), std::string::npos);
    // The legacy form alone knows -enroll.
    EXPECT_EQ(listing.find("  -enroll\n") != std::string::npos, c.args[0][0] == '-');
  }
}

TEST_F(Cli, RunWithoutTokenRefuses) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"run"}, {"run", "-once", "extra"}, {"-once"}}) {
    auto r = agent(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "-token required (use enroll first)\n");
  }
  // A broken configuration file is reported, and the run still goes on to the token check.
  std::filesystem::create_directories(tmp / "config");
  testing::writeText(tmp / "config/agent.json", "{");
  auto r = agent({"run"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("config load: config " + (tmp / "config/agent.json") + ": json: "))
      << r.err;
  EXPECT_TRUE(r.err.ends_with("\n-token required (use enroll first)\n"));
}

// A configuration file that is a FIFO without a writer, a directory or far too large is refused at
// once and named; the run goes on to the token check as for any unreadable file. A link (here to
// an endless device) is not trusted at all: the agent stops.
TEST_F(Cli, HostileConfigurationFilesAreRefusedByName) {
  std::filesystem::create_directories(tmp / "config");
  const std::string path = tmp / "config/agent.json";
  const std::string noToken = "\n-token required (use enroll first)\n";
  struct Case {
    std::string name, err;
    std::function<void()> make;
  } cases[] = {
      {"link to /dev/zero",
       "config load: " + path +
           ": is a symbolic link; use the real path, or replace the link with "
           "it\n",
       [&] { std::filesystem::create_symlink("/dev/zero", path); }},
      {"fifo", "config load: read " + path + ": not a regular file" + noToken,
       [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
      {"directory", "config load: read " + path + ": not a regular file" + noToken,
       [&] { std::filesystem::create_directory(path); }},
      {"50 MB", "config load: read " + path + ": larger than 1048576 bytes" + noToken,
       [&] {
         testing::writeText(path, "");
         std::filesystem::resize_file(path, 50'000'000);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(path);
    c.make();
    auto r = agent({"run"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err, c.err);
  }
}

// Configuration and state that other users can change are never used: the agent says which path
// and how to fix it, and does not start.
TEST_F(Cli, UntrustedConfigurationOrStateStopsTheAgent) {
  using std::filesystem::perms;
  const std::string config = tmp / "config", state = tmp / "state";
  auto fresh = [&] {
    std::filesystem::remove_all(config);
    std::filesystem::remove_all(state);
    std::filesystem::create_directories(config);
    testing::writePrivateText(config + "/agent.json",
                              R"({"server":"http://127.0.0.1:9","agentId":"a","token":"t"})");
  };
  struct Case {
    std::string name;
    std::function<void()> plant;
    std::string err;
    bool needsRoot = false;
  } cases[] = {
      {"config directory open to all", [&] { std::filesystem::permissions(config, perms::all); },
       "config load: " + config + ": writable by other users (mode 0777); fix: chmod go-w " +
           config + "\n"},
      {"config file writable by the group",
       [&] {
         std::filesystem::permissions(config + "/agent.json", perms::group_write,
                                      std::filesystem::perm_options::add);
       },
       "config load: " + config +
           "/agent.json: writable by other users (mode 0620); fix: chmod "
           "go-w " +
           config + "/agent.json\n"},
      // Credentials that other users can read are no longer the agent's alone.
      {"config file readable by others",
       [&] {
         std::filesystem::permissions(config + "/agent.json",
                                      perms::group_read | perms::others_read,
                                      std::filesystem::perm_options::add);
       },
       "config load: " + config +
           "/agent.json: holds credentials and is readable by other users (mode 0644); fix: "
           "chmod 600 " +
           config + "/agent.json\n"},
      {"state directory open to all",
       [&] {
         std::filesystem::create_directories(state);
         std::filesystem::permissions(state, perms::all);
       },
       "state dir: " + state + ": writable by other users (mode 0777); fix: chmod go-w " + state +
           "\n"},
      {"config file of another user",
       [&] { ASSERT_TRUE(testing::giveToOtherUser(config + "/agent.json")); },
       "config load: " + config +
           "/agent.json: owned by uid 65534, not by this user (uid 0) or "
           "root; fix: chown 0 " +
           config + "/agent.json\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !testing::canGiveAway()) continue;
    fresh();
    c.plant();
    auto r = agent({"run", "-once"}, {{"VORNA_STATE_DIR", state}});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// The proposer's word reaches its own command line, and the proposer refuses a configuration
// file others can change as the agent does.
TEST_F(Cli, ProposerWordAndItsUntrustedConfiguration) {
  auto r = agent({"pi", "version"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "v0.2.0\n");
  const std::string config = tmp / "config";
  std::filesystem::create_directories(config);
  testing::writePrivateText(config + "/pi-agent.json",
                            R"({"server":"http://127.0.0.1:9","agentId":"a","token":"t"})");
  std::filesystem::permissions(config + "/pi-agent.json", std::filesystem::perms::group_write,
                               std::filesystem::perm_options::add);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"pi", "run", "-once"}, {"pi", "enroll", "-yes"}}) {
    r = agent(args);
    EXPECT_EQ(r.code, 1) << args[1];
    EXPECT_EQ(r.out, "") << args[1];
    EXPECT_EQ(r.err, "config load: " + config +
                         "/pi-agent.json: writable by other users (mode 0620); fix: chmod go-w " +
                         config + "/pi-agent.json\n")
        << args[1];
  }
}

// Re-enrolling over an agent asks first. The null device is a character device, so the question
// is asked and, with nothing to read, refused for want of an answer; a file is refused unasked.
TEST_F(Cli, ReEnrollWithoutAnAnswerRefuses) {
  std::filesystem::create_directories(tmp / "config");
  const std::string existing = R"({"agentId": "agent-1", "token": "tok-1234567890"})";
  testing::writePrivateText(tmp / "config/agent.json", existing);
  testing::writeText(tmp / "answer", "y\n");
  struct Case {
    std::string stdinPath, why;
  } cases[] = {{"/dev/null", "no response"}, {tmp / "answer", "not a tty"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stdinPath);
    auto r = agent({"enroll", "-server", "http://127.0.0.1:9"}, {}, c.stdinPath);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(
        r.err.ends_with("Overwrite the existing agent in this directory? [y/N] (or pass "
                        "-yes) \nrefusing: " +
                        c.why + "; re-run with -yes\nenroll cancelled\n"))
        << r.err;
    EXPECT_EQ(testing::readText(tmp / "config/agent.json"), existing);
  }
}

// Signatures can be required from the option, the environment or the configuration file; the
// environment wins over the others. An unsigned job is then refused for want of a signature.
TEST_F(Cli, RequireSignatureFromEverySource) {
  devmw::Server mw;
  ASSERT_FALSE(mw.start());
  auto creds = mw.addAgent("e2e-host");
  std::filesystem::create_directories(tmp / "config");
  struct Case {
    std::string name;
    std::vector<std::string> extraArgs;
    std::map<std::string, std::string> env;
    std::string file;
    bool refused;
  } cases[] = {
      {"off", {}, {}, "{}", false},
      {"option", {"-require-signature"}, {}, "{}", true},
      {"environment", {}, {{"VORNA_REQUIRE_SIGNATURE", "true"}}, "{}", true},
      {"file", {}, {}, R"({"requireSignature": true})", true},
      {"environment turns it off",
       {},
       {{"VORNA_REQUIRE_SIGNATURE", "0"}},
       R"({"requireSignature": true})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::writeText(tmp / "config/agent.json", c.file);
    std::string id = mw.enqueueJob(creds.id, {{"steps", {"echo hi"}}}, false);
    std::vector<std::string> args = {"run",        "-once",      "-server",   mw.baseUrl(),
                                     "-id",        creds.id,     "-token",    creds.token,
                                     "-secret",    creds.secret, "-hostname", "e2e-host",
                                     "-state-dir", tmp / "state"};
    args.insert(args.end(), c.extraArgs.begin(), c.extraArgs.end());
    auto r = agent(args, c.env);
    EXPECT_EQ(r.code, 0) << r.err;
    auto results = mw.results();
    ASSERT_FALSE(results.empty());
    const auto& last = results.back();
    EXPECT_EQ(last["executionId"], id);
    if (c.refused) {
      EXPECT_EQ(last["steps"][0]["id"], "verify");
      EXPECT_EQ(last["steps"][0]["output"], "signature required: this agent runs signed jobs only");
      EXPECT_NE(r.out.find("  signature  required for every job\n"), std::string::npos);
    } else {
      EXPECT_EQ(last["steps"][0]["output"], "hi\n");
    }
  }
  mw.stop();
}

// The program as shipped carries its own TLS library: one job over HTTPS with the CA named by
// SSL_CERT_FILE, then a refusal of the same middleware when another CA is named instead.
TEST_F(Cli, RunOverTlsTrustsOnlyTheNamedCertificates) {
  testing::TestCA ca{"vorna e2e CA"};
  ASSERT_TRUE(ca.ok());
  ASSERT_TRUE(ca.writeCert(tmp / "ca.pem"));
  ASSERT_TRUE(ca.issue({"IP:127.0.0.1"}, tmp / "mw.pem", tmp / "mw.key"));
  devmw::Server mw;
  ASSERT_FALSE(mw.start("127.0.0.1", 0, {.certFile = tmp / "mw.pem", .keyFile = tmp / "mw.key"}));
  auto creds = mw.addAgent("e2e-host");
  std::filesystem::create_directories(tmp / "config");
  testing::writeText(tmp / "config/agent.json", "{}");
  const std::vector<std::string> args = {
      "run",       "-once",   "-server",    mw.baseUrl(), "-id",      creds.id,     "-token",
      creds.token, "-secret", creds.secret, "-hostname",  "e2e-host", "-state-dir", tmp / "state"};
  // An empty directory of certificates: the file alone is trusted.
  std::filesystem::create_directories(tmp / "no-certs");
  std::string id = mw.enqueueJob(creds.id, {{"steps", {"echo secure"}}});
  auto r = agent(args, {{"SSL_CERT_FILE", tmp / "ca.pem"}, {"SSL_CERT_DIR", tmp / "no-certs"}});
  EXPECT_EQ(r.code, 0) << r.err;
  auto results = mw.results();
  ASSERT_EQ(results.size(), 1u) << r.err;
  EXPECT_EQ(results[0]["executionId"], id);
  EXPECT_EQ(results[0]["steps"][0]["output"], "secure\n");

  mw.enqueueJob(creds.id, {{"steps", {"echo never"}}});
  testing::TestCA other{"vorna other CA"};
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE(other.writeCert(tmp / "other.pem"));
  r = agent(args, {{"SSL_CERT_FILE", tmp / "other.pem"}, {"SSL_CERT_DIR", tmp / "no-certs"}});
  EXPECT_NE(r.err.find("certificate verify failed for host 127.0.0.1"), std::string::npos) << r.err;
  EXPECT_EQ(mw.results().size(), 1u);
  mw.stop();
}

}  // namespace
}  // namespace vorna
