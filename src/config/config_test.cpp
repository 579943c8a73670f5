#include "config/config.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/fs.h"
#include "support/files.h"
#include "support/skip.h"
#include "support/temp_env.h"

namespace vorna::config {
namespace {

using namespace std::chrono_literals;
using testing::readText;
using testing::writePrivateText;
using testing::writeText;

File fileWith(std::string File::*member, std::string value) {
  File f;
  f.*member = std::move(value);
  return f;
}

class ConfigFiles : public ::testing::Test {
 protected:
  void SetUp() override { testing::isolateConfig(env, tmp); }
  std::string userFile() { return tmp / "user/agent.json"; }
  std::string machineFile() { return tmp / "machine/vorna/agent.json"; }

  testing::TempDir tmp;
  testing::ScopedEnv env;
};

TEST_F(ConfigFiles, DirectoriesFollowTheirRules) {
  VORNA_SKIP_ON_WINDOWS(
      "the cases are POSIX paths; the Windows forms are tested with the platform paths");
  struct Case {
    std::string configDir, xdg, appdata, home, want;
  } cases[] = {
      {" /c/dir ", "/x", "/a", "/h", "/c/dir"},
      {"  ", " /x/ ", "/a", "/h", "/x/vorna"},
      {"", "", "/a", "/h", "/a/vorna"},
      {"", "", "", "/h//u/", "/h/u/.config/vorna"},
      {"", "", "", "", ".vorna"},
  };
  for (const auto& c : cases) {
    env.set("VORNA_CONFIG_DIR", c.configDir).set("XDG_CONFIG_HOME", c.xdg);
    env.set("APPDATA", c.appdata).set("HOME", c.home);
    EXPECT_EQ(Dir(), c.want);
  }
  env.set("ProgramData", " /pd ");
  EXPECT_EQ(SystemDir(), "/pd/vorna");
  EXPECT_EQ(SystemPath(" pi-agent "), "/pd/vorna/pi-agent.json");
  env.set("ProgramData", "");
  EXPECT_EQ(SystemDir(), "/etc/vorna");
  EXPECT_EQ(PathAt("/d/./x/../", ""), "/d/agent.json");
  env.set("VORNA_CONFIG_DIR", "/u");
  EXPECT_EQ(PathAt(" ", "pi-agent"), "/u/pi-agent.json");
}

TEST_F(ConfigFiles, LoadMergesUserOverMachine) {
  auto none = Load("agent");
  EXPECT_FALSE(none.err);
  EXPECT_EQ(none.path, userFile());
  EXPECT_EQ(none.file, fileWith(&File::Kind, "agent"));

  writePrivateText(machineFile(), R"({"server":"http://machine","token":"m-tok","unknown":1})");
  writePrivateText(userFile(), R"({"server":"","token":"u-tok","kind":"pi-agent"})");
  auto both = Load("agent");
  EXPECT_FALSE(both.err);
  EXPECT_EQ(both.file.Server, "http://machine");  // empty values never overlay
  EXPECT_EQ(both.file.Token, "u-tok");
  EXPECT_EQ(both.file.Kind, "pi-agent");
}

// As a private key: a file with the token or the secret must not be readable by other users;
// one without them may be.
TEST_F(ConfigFiles, CredentialsOthersCanReadAreRefused) {
  VORNA_SKIP_ON_WINDOWS("POSIX modes; the Windows verdict is tested over access lists");
  writeText(machineFile(), R"({"server":"http://machine"})");
  writePrivateText(userFile(), R"({"secret":"s"})");
  std::filesystem::permissions(userFile(), std::filesystem::perms::others_read,
                               std::filesystem::perm_options::add);
  auto r = Load("agent");
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(base::is(*r.err, platform::errUntrusted()));
  EXPECT_EQ(r.err->message(), userFile() +
                                  ": holds credentials and is readable by other users (mode "
                                  "0604); fix: chmod 600 " +
                                  userFile());
  EXPECT_EQ(r.file.Secret, "");
  EXPECT_EQ(r.file.Server, "http://machine");
}

TEST_F(ConfigFiles, MalformedFilesAreReportedAndContributeNothing) {
  writeText(machineFile(), R"({"server":"http://machine"})");
  writePrivateText(userFile(), R"({"token":"t", "secret": 5})");
  auto user = Load("agent");
  ASSERT_TRUE(user.err);
  EXPECT_EQ(user.err->message(),
            "config " + userFile() +
                R"(: json: cannot unmarshal number into field "secret" of type string)");
  EXPECT_EQ(user.file.Server, "http://machine");
  EXPECT_EQ(user.file.Token, "");

  writeText(machineFile(), "{not json");
  writePrivateText(userFile(), R"({"token":"t"})");
  auto machine = Load("agent");
  ASSERT_TRUE(machine.err);
  EXPECT_TRUE(machine.err->message().starts_with("config " + machineFile() + ": json: "));
  EXPECT_EQ(machine.file.Token, "");  // the per-user file is not read after a broken machine file
  EXPECT_EQ(machine.path, userFile());

  // A syntax error gives its place and reason, never the text around it (here: the secret).
  for (auto [text, why] : {
           std::pair{"{\"secret\": \"s3cr3t-value\" \"token\": \"t\"}",
                     "line 1, column 33: syntax error while parsing object - unexpected string "
                     "literal; expected '}'"},
           std::pair{"{\"secret\": \"s3cr3t-value\n",
                     "line 2, column 0: syntax error while "
                     "parsing value - invalid string: control "
                     "character U+000A (LF) must be escaped to "
                     "\\u000A or \\n"},
       }) {
    writeText(userFile(), text);
    auto syntax = ReadFile(userFile());
    ASSERT_TRUE(syntax.err);
    EXPECT_EQ(syntax.err->message(),
              "config " + userFile() + ": json: parse error at " + std::string(why));
    // The decoder's error stays the cause.
    EXPECT_TRUE(base::is(*syntax.err, decodeFile(text).error()));
  }

  writeText(userFile(), "[1,2]");
  auto read = ReadFile(userFile());
  EXPECT_TRUE(read.err);
  EXPECT_EQ(read.file, File{});
  auto missing = ReadFile(tmp / "nope.json");
  EXPECT_FALSE(missing.err);
  EXPECT_EQ(missing.file, File{});
}

TEST_F(ConfigFiles, SaveWritesOwnerOnlyOrderedJsonAtomically) {
  std::string path = tmp / "new/deeper/agent.json";
  auto saved = SavePath(path, fileWith(&File::Server, "http://h?a=1&b=<x>"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, path);
  EXPECT_EQ(
      readText(path),
      "{\n  \"kind\": \"agent\",\n  \"server\": \"http://h?a=1\\u0026b=\\u003cx\\u003e\"\n}\n");
  EXPECT_TRUE(platform::isOwnerOnly(path));
  EXPECT_TRUE(platform::isOwnerOnly(tmp / "new/deeper"));

  File full{"pi-agent", "s", "h", "id", "tok", "sec", "w", "c", "1s", "2s", "/st"};
  ASSERT_TRUE(SavePath(path, full));
  EXPECT_EQ(ReadFile(path).file, full);
  const std::string text = readText(path);
  const char* order[] = {"kind",    "server",  "hostname", "agentId",      "token",
                         "secret",  "workdir", "caps",     "pollInterval", "heartbeatInterval",
                         "stateDir"};
  std::size_t last = 0;
  for (const char* key : order) {
    auto at = text.find(std::string("\"") + key + "\"");
    ASSERT_NE(at, std::string::npos) << key;
    EXPECT_GT(at, last) << key;
    last = at;
  }
  // Nothing but the file itself is left in the directory.
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(tmp / "new/deeper"))
    ++entries;
  EXPECT_EQ(entries, 1);

  writeText(tmp / "blocker", "x");
  auto blocked = SavePath(tmp / "blocker/agent.json", File{});
  EXPECT_FALSE(blocked);
}

// "requireSignature" is a truth value, written last and only when set; a file can set it but not
// unset what the machine-wide file set.
TEST_F(ConfigFiles, RequireSignatureKey) {
  File f = fileWith(&File::Token, "t");
  f.Kind = "agent";
  f.RequireSignature = true;
  ASSERT_TRUE(SavePath(userFile(), f));
  EXPECT_EQ(readText(userFile()),
            "{\n  \"kind\": \"agent\",\n  \"token\": \"t\",\n  \"requireSignature\": true\n}\n");
  EXPECT_EQ(ReadFile(userFile()).file, f);
  EXPECT_EQ(encodeFile(fileWith(&File::Token, "t")).find("requireSignature"), std::string::npos);

  writeText(machineFile(), R"({"requireSignature":true})");
  writePrivateText(userFile(), R"({"requireSignature":false,"token":"u"})");
  EXPECT_TRUE(Load("agent").file.RequireSignature);
  writeText(machineFile(), R"({"requireSignature":null})");
  EXPECT_FALSE(Load("agent").file.RequireSignature);

  writePrivateText(userFile(), R"({"requireSignature":"true","token":"u"})");
  auto wrong = ReadFile(userFile());
  ASSERT_TRUE(wrong.err);
  EXPECT_NE(wrong.err->message().find(R"(field "requireSignature" of type bool)"),
            std::string::npos)
      << wrong.err->message();
  EXPECT_EQ(wrong.file, File{});
}

TEST_F(ConfigFiles, ListKindsSkipsDirectoriesAndOtherFiles) {
  std::string dir = tmp / "kinds";
  std::filesystem::create_directories(dir + "/sub.json");
  writeText(dir + "/pi-agent.json", "{}");
  writeText(dir + "/agent.json", "{}");
  writeText(dir + "/notes.txt", "");
  auto kinds = ListKindsAt(dir);
  ASSERT_TRUE(kinds);
  EXPECT_EQ(*kinds, (std::vector<std::string>{"agent", "pi-agent"}));
  auto missing = ListKindsAt(tmp / "absent");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(missing->empty());
  env.set("VORNA_CONFIG_DIR", dir);
  EXPECT_EQ(ListKindsAt(" ").value(), *kinds);
}

TEST(ConfigDuration, ParsesIntervalsOrFallsBack) {
  const auto def = std::chrono::nanoseconds(30s);
  struct Case {
    std::string text;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"", def},
      {"   ", def},
      {"0", 0ns},
      {"0s", 0ns},
      {" 5s ", 5s},
      {"1m30s", 90s},
      {"1.5h", 90min},
      {"-5s", -5s},
      {"+2ms", 2ms},
      {"300us", 300us},
      {"7\u00b5s", 7us},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {".5s", 500ms},
      {"30", def},
      {"5x", def},
      {"s", def},
      {"-", def},
      {"1.s", 1s},
      {"abc", def},
      {"9999999999h", def},
      // At the edges: digits beyond a nanosecond are read and dropped; what does not fit is the
      // default, never a wrapped or undefined value.
      {"." + std::string(4933, '9') + "s", 999999999ns},
      {"0." + std::string(30, '0') + "1s", 0ns},
      {"2500000h", 2500000h},
      {"-2500000h", -2500000h},
      {"2600000h", def},
      {"1" + std::string(400, '0') + "h", def},
      {std::string(5000, '9') + "s", def},
      {"2500000h2500000h", def},
  };
  for (const auto& c : cases) EXPECT_EQ(Duration(c.text, def), c.want) << c.text;
}

}  // namespace
}  // namespace vorna::config
