#include "base/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace vorna::base {
namespace {

struct Opts {
  std::string server, token;
  bool once = false;
};

struct Parsed {
  Opts opts;
  Result<std::vector<std::string>> rest;
  std::string err;
};

Parsed parseWith(const std::vector<std::string>& args) {
  Parsed p{{}, std::vector<std::string>{}, {}};
  FlagSet fs("test-set");
  fs.stringVar(&p.opts.server, "server", "Middleware URL");
  fs.stringVar(&p.opts.token, "token", "Agent token");
  fs.boolVar(&p.opts.once, "once", "Run one cycle");
  std::ostringstream err;
  p.rest = fs.parse(args, err);
  p.err = err.str();
  return p;
}

TEST(FlagSet, AcceptsTheSupportedSyntaxes) {
  struct Case {
    std::vector<std::string> args;
    std::string server;
    bool once;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-server", "http://a"}, "http://a", false, {}},
      {{"--server=http://b", "-once"}, "http://b", true, {}},
      {{"--once=true", "-once=false"}, "", false, {}},
      {{"-server", "-once"}, "-once", false, {}},  // a text option takes the next argument whole
      {{"-server="}, "", false, {}},
      {{"-once", "extra", "-server", "x"}, "", true, {"extra", "-server", "x"}},
      {{"--", "-once"}, "", false, {"-once"}},
      {{"-", "-once"}, "", false, {"-", "-once"}},
  };
  for (const auto& c : cases) {
    auto p = parseWith(c.args);
    ASSERT_TRUE(p.rest) << c.args[0];
    EXPECT_EQ(p.opts.server, c.server) << c.args[0];
    EXPECT_EQ(p.opts.once, c.once) << c.args[0];
    EXPECT_EQ(*p.rest, c.rest) << c.args[0];
    EXPECT_EQ(p.err, "");
  }
}

TEST(FlagSet, ReportsErrorsWithTheListing) {
  struct Case {
    std::vector<std::string> args;
    std::string firstLine;
  } cases[] = {
      {{"-bogus"}, "option provided but not defined: -bogus"},
      {{"-server"}, "option needs an argument: -server"},
      {{"-once=yes"}, "invalid value \"yes\" for flag -once: want true or false"},
      {{"-once=1"}, "invalid value \"1\" for flag -once: want true or false"},
      {{"---x"}, "bad option syntax: ---x"},
      {{"-=x"}, "bad option syntax: -=x"},
  };
  for (const auto& c : cases) {
    auto p = parseWith(c.args);
    ASSERT_FALSE(p.rest) << c.args[0];
    EXPECT_FALSE(is(p.rest.error(), errHelp()));
    EXPECT_EQ(p.err.substr(0, p.err.find('\n')), c.firstLine);
    EXPECT_NE(p.err.find("Usage of test-set:\n"), std::string::npos);
  }
}

TEST(FlagSet, HelpPrintsTheSortedListingOnly) {
  for (std::string h : {"-h", "-help", "--help", "--h"}) {
    auto p = parseWith({h});
    ASSERT_FALSE(p.rest);
    EXPECT_TRUE(is(p.rest.error(), errHelp()));
    EXPECT_EQ(p.err,
              "Usage of test-set:\n"
              "  -once\n    \tRun one cycle\n"
              "  -server value\n    \tMiddleware URL\n"
              "  -token value\n    \tAgent token\n");
  }
}

}  // namespace
}  // namespace vorna::base
