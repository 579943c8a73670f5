#include "policy/policy.h"

#include <gtest/gtest.h>

namespace vorna::policy {
namespace {

std::string refusal(std::string_view line) {
  auto err = RefuseEscalation(line);
  return err ? err->message() : "";
}

TEST(RefuseEscalation, FindsPhrasesAnywhereInTableOrder) {
  const std::string p = "plan-initiated privilege escalation is forbidden: ";
  struct Case {
    std::string line, want;
  } cases[] = {
      {"sudo whoami", p + "sudo "},
      {"echo x; sudo reboot", p + "sudo "},
      {"echo nosudo code", p + "sudo "},  // inside a longer word
      {"echo pseudo code", ""},           // p-s-e-u-d-o holds no "sudo"
      {"SUDO whoami", p + "sudo "},
      {"sudo\tid", p + "sudo\t"},
      {"pkexec id", p + "pkexec "},
      {"p\u212Aexec id", p + "pkexec "},  // KELVIN SIGN lower-cases to k
      {"runas /user:admin cmd", p + "runas "},
      {"Start-Process -Verb RunAs -FilePath x", p + "runas "},
      {"powershell Start-Process -Verb RunAs", p + "Start-Process -Verb RunAs"},
      {"echo sudo", ""},
      {"echo sudo\nid", ""},
      {"doas reboot", ""},
      {"su -c id", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.line), c.want) << c.line;
}

TEST(AllowedCommands, ComparesBaseNames) {
  struct Case {
    std::vector<std::string> allowed;
    std::string command;
    std::string want;  // empty: allowed
  } cases[] = {
      {{}, "anything", ""},
      {{}, ".", ""},
      {{"/usr/bin/ls"}, "ls", ""},
      {{"ls"}, "/bin/ls", ""},
      {{"ls"}, "C:\\tools\\ls", ""},
      {{"C:\\Windows\\ipconfig"}, "ipconfig", ""},
      {{"ls"}, "  ls  ", ""},
      {{"ipconfig"}, "ipconfig.exe", "command not allowed: ipconfig.exe"},
      {{"ls"}, "LS", "command not allowed: LS"},
      {{" ls"}, "ls", "command not allowed: ls"},
      {{"."}, ".", "command not allowed: ."},
      {{"ls"}, "", "command not allowed: ."},
      {{"ls"}, "/usr/bin/", "command not allowed: bin"},
      {{"ls"}, "//", "command not allowed: \\"},
      {{"ls"}, "C:", "command not allowed: \\"},
      {{"cat", "grep"}, "/bin/grep", ""},
  };
  for (const auto& c : cases) {
    auto err = AllowedCommands(c.allowed, c.command);
    EXPECT_EQ(err ? err->message() : "", c.want) << c.command;
  }
}

}  // namespace
}  // namespace vorna::policy
