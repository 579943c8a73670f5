#include "policy/policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "exec/exec.h"
#include "support/files.h"
#include "support/skip.h"
#include "support/temp_env.h"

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
      {"pkexec\tid", p + "pkexec "},  // a tab matches a phrase's space
      {"cmd /c runas\t/user:admin x", p + "runas "},
      {"powershell Start-Process\t-Verb\tRunAs", p + "Start-Process -Verb RunAs"},
      {"doas reboot", ""},
      {"su -c id", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.line), c.want) << c.line;
}

TEST(RefuseEscalation, ControlCharactersAnywhere) {
  const std::string p = "plan-initiated privilege escalation is forbidden: control character ";
  struct Case {
    std::string line, want;
  } cases[] = {
      {"echo ok", ""},
      {"echo \u00e9t\u00e9 \u2028", ""},  // printable or a separator, not a control character
      {std::string("a\0b", 3), p + R"("\x00" in the command line)"},
      {"a\x1b[2Jb", p + R"("\x1b" in the command line)"},
      {"ok\n", p + R"("\n" in the command line)"},
      {"a\tb", ""},
      {"a\rb", p + R"("\r" in the command line)"},
      {"a\vb", p + R"("\v" in the command line)"},
      {"\u009b", p + R"("\u009b" in the command line)"},
  };
  for (const auto& c : cases) {
    auto err = RefuseControlCharacters(c.line);
    EXPECT_EQ(err ? err->message() : "", c.want) << c.line;
  }
}

// A plain step's line with tabs between its words is split and screened as it is with spaces.
TEST(ScreenCommandLine, TabSeparatesWordsAsASpaceDoes) {
  const std::string lines[] = {
      "echo ok",
      "su -c id",
      "env -i FOO=1 doas id",
      "timeout -s KILL 5 'runuser' -u root id",
      "nice -n 5 echo 'a b'",
      "pkexec id",
      "grep su file",
  };
  for (std::string line : lines) {
    const auto spaced = ScreenCommandLine(line);
    const auto fields = exec::splitFields(line);
    for (std::size_t at = line.find(' '); at != std::string::npos; at = line.find(' ', at + 1)) {
      if (std::count(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(at), '\'') % 2 == 0) {
        line[at] = '\t';
      }
    }
    const auto tabbed = ScreenCommandLine(line);
    EXPECT_EQ(tabbed ? tabbed->message() : "", spaced ? spaced->message() : "") << line;
    EXPECT_EQ(exec::splitFields(line), fields) << line;
  }
}

// Fields as the runner gets them: a word may hold spaces, and wrappers nest.
TEST(RefuseEscalatingProgram, LooksBehindWrappers) {
  const std::string p = "plan-initiated privilege escalation is forbidden: program ";
  struct Case {
    std::vector<std::string> fields;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{"P\u212Aexec"}, p + "pkexec"},  // KELVIN SIGN lower-cases to k
      {{"env", "-S", "FOO=1  'runas'\t/user:x"}, p + "runas"},
      {{"env", "--unset=X", "--ch", "/", "doas"}, p + "doas"},  // abbreviated long option
      {{"timeout", "--kill-after", "1", "5", "su"}, p + "su"},
      {{"nice", "-n5", "su"}, p + "su"},
      {{"nice", "-5", "su"}, p + "su"},
      {{"env", "-", "su"}, p + "su"},
      {{"exec", "-asu", "true"}, p + "su"},
      {{"busybox", "sh", "-c", "su"}, ""},  // a shell's own script is not looked into
      {{"su do"}, ""},
      {{"env", "-S", ""}, ""},
  };
  for (const auto& c : cases) {
    auto err = RefuseEscalatingProgram(c.fields);
    EXPECT_EQ(err ? err->message() : "", c.want) << ::testing::PrintToString(c.fields);
  }
}

TEST(AllowedCommands, ComparesBaseNames) {
  VORNA_SKIP_ON_WINDOWS("the cases name POSIX programs and paths");
  testing::ScopedEnv env;
  env.set("PATH", "/usr/bin:/bin");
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
      // An entry with a directory names the program at that path only (see below).
      {{"C:\\Windows\\ipconfig"}, "ipconfig", "command not allowed: ipconfig"},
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

// Entries with a directory match the program that would run, found as the launcher finds it:
// a program of the same name elsewhere is not the allowed one.
TEST(AllowedCommands, EntriesWithADirectoryMatchTheResolvedPath) {
  VORNA_SKIP_ON_WINDOWS("the cases name POSIX programs and paths");
  testing::TempDir work;
  testing::ScopedEnv env;
  env.set("PATH", "/usr/bin:/bin");
  std::filesystem::copy_file("/bin/sh", work / "ls");
  testing::makeExecutable(work / "ls");
  const std::vector<std::string> allowed = {"/usr/bin/cp", "/usr/bin/ls"};
  struct Case {
    std::string command, want;  // want empty: allowed
  } cases[] = {
      {"ls", ""},  // PATH finds /usr/bin/ls
      {"cp", ""},
      {"/usr/bin/ls", ""},
      {"/usr/bin/../bin//ls", ""},
      {"./ls", "command not allowed: ls"},
      {"ls/../ls", "command not allowed: ls"},
      {work / "ls", "command not allowed: ls"},
      {"/bin/ls", "command not allowed: ls"},  // maybe the same file, but through another path
      {"mv", "command not allowed: mv"},
      {"no-such-program", "command not allowed: no-such-program"},
  };
  for (const auto& c : cases) {
    auto err = AllowedCommands(allowed, c.command, work.path());
    EXPECT_EQ(err ? err->message() : "", c.want) << c.command;
  }
  // A bare entry still allows any program of that name; a relative entry is taken from workdir.
  EXPECT_FALSE(AllowedCommands({"/usr/bin/cp", "ls"}, "./ls", work.path()));
  EXPECT_FALSE(AllowedCommands({"./ls"}, work / "ls", work.path()));
  EXPECT_TRUE(AllowedCommands({"./ls"}, "ls", work.path()));
}

// Workflow `run` texts: line breaks are allowed, and every command of the text is screened.
TEST(ScreenShellText, ScreensEveryCommandOfTheText) {
  const std::string p = "plan-initiated privilege escalation is forbidden: ";
  struct Case {
    std::string text, want;
  } cases[] = {
      {"su root", p + "program su"},
      {"sudo x", p + "sudo "},
      {"env -i setpriv --reuid=0 id", p + "program setpriv"},
      {"echo ok\n\tsu -c id\r\n", p + "program su"},
      {"true; doas id", p + "program doas"},
      {"true && runuser -u root id || true", p + "program runuser"},
      {"cat f | chroot / id", p + "program chroot"},
      {"echo \"$(nice su)\"", p + "program su"},
      {"echo `timeout 5 'su' id`", p + "program su"},
      {"(cd / && su)", p + "program su"},
      {"if su -c true; then :; fi", p + "program su"},
      {"for x in a; do FOO=1 doas id; done", p + "program doas"},
      {"su \"$(echo ok)\"", p + "program su"},
      {"echo a\x1b[2J", p + R"(control character "\x1b" in the command line)"},
      {"echo a\x7f", p + R"(control character "\x7f" in the command line)"},
      {"echo su; grep su f >&2", ""},
      {"echo 'a; su b' \"(su)\" # ; su", ""},
      {"printf '%s\\n' \"$HOME\"\n\techo done\r\n", ""},
      {"sudoku-solver --level 3", ""},
      // Static words in every form sh reads them.
      {"2>/dev/null su -c id", p + "program su"},
      {">x <in 2>&1 &>y su", p + "program su"},
      {"2> /dev/null env >x su", p + "program su"},
      {"su>/dev/null -c id", p + "program su"},
      {"{fd}>x su", p + "program su"},
      {"s\\\nu -c id", p + "program su"},
      {"\"s\\\nu\" -c id", p + "program su"},
      {"sud\\\no id", p + "sudo "},
      {"echo a\\\n# ; su root", p + "program su"},
      {"echo a\\ # ; su root", p + "program su"},
      {"cat <<EOF\nit's here\nEOF\nsu root", p + "program su"},
      {"cat <<'A' <<-\"B\"\n'\nA\n\t\"\n\tB\nsu", p + "program su"},
      {"x=$(cat <<E\n'\nE\n)\nsu", p + "program su"},
      {"sh <<EOF\nsu root\nEOF", p + "program su"},
      {"sh -c 'echo; su root'", p + "program su"},
      {"bash -ec \"true && doas id\"", p + "program doas"},
      {"bash <<< 'su root'", p + "program su"},
      {"echo $((1<<2))\nsu root\n2", p + "program su"},
      {"((1<<2))\nsu root\n2", p + "program su"},
      {"echo $[1<<2]\nsu root\n2", p + "program su"},
      {"cat <<EOF\n$(su root)\nEOF", p + "program su"},
      {"echo ${x:-;}; su", p + "program su"},
      {"cat <<EOF\nsu root\nEOF\necho ok", ""},
      {"cat <<'EOF'\n$(su root) `su`\nEOF", ""},
      {"cat <<< 'su root'", ""},
      {"echo $(( 1 << 2 )) [x] 'a*'", ""},
      {"[ -f x ] && [[ -n y ]]", ""},
      // What the program word names by a pattern is not known here.
      {"/usr/bin/s[u] -c id",
       "command not screened: the program word \"/usr/bin/s[u]\" is a file name "
       "pattern"},
      {"env /bin/s? id",
       "command not screened: the program word \"/bin/s?\" is a file name pattern"},
      {"/usr/bin/{su,x}",
       "command not screened: the program word \"/usr/bin/{su,x}\" is a file "
       "name pattern"},
  };
  for (const auto& c : cases) {
    auto err = ScreenShellText(c.text);
    EXPECT_EQ(err ? err->message() : "", c.want) << c.text;
  }
}

}  // namespace
}  // namespace vorna::policy
