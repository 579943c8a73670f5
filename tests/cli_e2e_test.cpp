// End-to-end checks of the built program: words, texts, streams and exit codes.
#include <gtest/gtest.h>

#include <filesystem>

#include "cli/usage.h"
#include "devmw/server.h"
#include "support/run_binary.h"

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
    return testing::runBinary(VORNA_AGENT_BIN, args, env, stdinPath);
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
  for (std::vector<std::string> args :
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

// Re-enrolling over an agent asks first. The null device is a character device, so the question
// is asked and, with nothing to read, refused for want of an answer; a file is refused unasked.
TEST_F(Cli, ReEnrollWithoutAnAnswerRefuses) {
  std::filesystem::create_directories(tmp / "config");
  const std::string existing = R"({"agentId": "agent-1", "token": "tok-1234567890"})";
  testing::writeText(tmp / "config/agent.json", existing);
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

}  // namespace
}  // namespace vorna
