#include "job/gates.h"

#include <gtest/gtest.h>

#include "platform/host.h"
#include "policy/policy.h"
#include "support/agent_fixture.h"

namespace vorna::agent {
namespace {

// The fixture's snapshot is the host: linux on amd64 with sh, tar, bash and python.
class GatesTest : public testing::AgentTest {};

JobResp withRequirements(const std::string& json) {
  auto job = decodeJob(R"({"executionId":"e","requirements":)" + json + "}");
  EXPECT_TRUE(job) << json;
  return job ? *job : JobResp{};
}

TEST_F(GatesTest, RequirementMessages) {
  // A program on the search path that the snapshot does not report.
  const std::string unreported = platform::hostOS() == "windows" ? "cmd" : "ls";
  struct Case {
    std::string requirements, want;  // want empty: passes
  } cases[] = {
      {"{}", ""},
      {R"({"os":["Linux","darwin"],"architecture":["AMD64"]})", ""},
      {R"({"os":["windows"]})", R"(os "linux" not in [windows])"},
      {R"({"os":["windows","darwin"]})", R"(os "linux" not in [windows darwin])"},
      {R"({"architecture":["arm64"]})", R"(arch "amd64" not in [arm64])"},
      {R"({"capabilities":["NETWORK","docker","gpu"]})", "missing capability docker"},
      {R"({"commands":["TAR"]})", ""},
      {R"({"commands":["sh",")" + unreported + R"("]})", ""},
      {R"({"commands":["vorna-no-such-tool"]})", "missing command vorna-no-such-tool"},
      {R"({"python":{"version":""}})", ""},
      {R"({"python":{"version":"3.12"}})", ""},  // only presence counts
      {R"({"powershell":{"version":""}})", ""},
      {R"({"powershell":{"version":"7"}})", "missing powershell"},
  };
  for (const auto& c : cases) {
    auto err = checkRequirements(withRequirements(c.requirements), snapshot);
    EXPECT_EQ(err ? err->message() : "", c.want) << c.requirements;
  }
  snapshot.Interpreters->at("python") = "";
  auto err = checkRequirements(withRequirements(R"({"python":{"version":"3"}})"), snapshot);
  EXPECT_EQ(err ? err->message() : "", "missing python");
  EXPECT_FALSE(checkRequirements(JobResp{}, snapshot));
}

// The screen looks at what will run: the line as the runner splits it, behind wrappers.
TEST(ScreenStep, RefusesEscalationProgramsInEveryForm) {
  const std::string p = "plan-initiated privilege escalation is forbidden: ";
  struct Case {
    std::string line, want;  // want empty: passes
  } cases[] = {
      {R"("sudo" -n id)", p + "program sudo"},
      {"s'u'do -n id", p + "program sudo"},
      {R"(su\do -n id)", p + "program sudo"},
      {R"(env "sudo" id)", p + "program sudo"},
      {"echo x\nsudo id", p + "sudo "},  // the phrase in the raw line is found first
      {"\nsudo", p + R"(control character "\n" in the command line)"},
      {"doas id", p + "program doas"},
      {"pkexec id", p + "pkexec "},
      {"su -c id", p + "program su"},
      {"nice -n 5 sudo id", p + "sudo "},
      {"nice -n 5 'sudo' id", p + "program sudo"},
      {"timeout 5 'sudo' id", p + "program sudo"},
      {"timeout -s KILL -k 5 --preserve-status 10 setpriv --reuid=0 id", p + "program setpriv"},
      {"timeout --sig=TERM 5 runuser -u root id", p + "program runuser"},
      {"/usr/bin/sudo id", p + "sudo "},
      {"/usr/bin/sudo", p + "program sudo"},
      {"/usr/bin/su", p + "program su"},
      {"SUDO.EXE id", p + "program sudo"},
      {"'C:/Windows/System32/RunAs.exe' /user:admin cmd", p + "program runas"},
      {"env -i -u HOME FOO=1 BAR=x=y doas id", p + "program doas"},
      {"env -- chroot /", p + "program chroot"},
      {"env -S'su -c id'", p + "program su"},
      {"env --split-string='nice doas' id", p + "program doas"},
      {"env -C /tmp -iS 'pkexec' id", p + "program pkexec"},
      {"env -u su id", p + "program su"},  // a wrapper's own words are screened too
      {"stdbuf -oL -e 0 nohup setsid -f busybox su", p + "program su"},
      {"command -p exec -a name doas", p + "program doas"},
      {"nice env nice -n -5 nohup su", p + "program su"},
      // Tab splits words as a space does; the other control characters stay refused.
      {"echo\tid", ""},
      {"sudo\tid", p + "sudo\t"},
      {"pkexec\tid", p + "pkexec "},
      {"su\t-c\tid", p + "program su"},
      {"nice\t-n\t5\t'doas'\tid", p + "program doas"},
      {"echo\t\"a\tb\"", ""},
      {"echo a\nb", p + R"(control character "\n" in the command line)"},
      {"echo\vid", p + R"(control character "\v" in the command line)"},
      {"echo\fid", p + R"(control character "\f" in the command line)"},
      {"echo\x1bid", p + R"(control character "\x1b" in the command line)"},
      {"echo a\rb", p + R"(control character "\r" in the command line)"},
      {"echo \x7f", p + R"(control character "\x7f" in the command line)"},
      {"echo \u0085", p + R"(control character "\u0085" in the command line)"},
      {"echo sudo", ""},
      {"sudoku-solver", ""},
      {"grep su file", ""},
      {"env FOO=sudo_x SUDO_USER=x id", ""},
      {"nice -n 5 echo sudo", ""},
      {"timeout 5 grep su file", ""},
      {"'su do' x", ""},
      {"sudoedit", ""},
      {"env", ""},
      {"timeout 5", ""},
      {"echo \xff\xfe", ""},  // invalid bytes are not control characters
  };
  for (const auto& c : cases) {
    auto err = policy::ScreenCommandLine(c.line);
    EXPECT_EQ(err ? err->message() : "", c.want) << c.line;
  }
}

}  // namespace
}  // namespace vorna::agent
