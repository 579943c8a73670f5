// Which files Windows starts through cmd.exe, and how a word is quoted for a POSIX shell:
// decisions on text alone, the same on every system.
#include "platform/quote.h"

#include <gtest/gtest.h>

namespace vorna::platform {
namespace {

TEST(BatchFile, NamesThatWindowsRunsThroughCmd) {
  struct Case {
    const char* path;
    bool batch;
  } cases[] = {
      {"npm.cmd", true},
      {"C:\\Program Files\\nodejs\\npm.cmd", true},
      {"C:/tools/build.bat", true},
      {"run.BAT", true},
      {"Run.CmD", true},
      {"C:run.bat", true},  // relative to the drive's working directory
      {"x.cmd.", true},     // trailing dots and spaces are dropped by the file system
      {"x.bat . .", true},
      {"x.cmd:stream", true},  // an alternate stream of a batch file
      {"x.txt:s.cmd", true},   // a stream named like one
      {"x.txt:s.bat:$DATA", true},
      {"x.txt:s:$DATA", false},
      {"\\\\server\\share\\x.cmd", true},
      {".cmd", true},
      {"tool.exe", false},
      {"tool.com", false},
      {"C:\\dir.cmd\\tool.exe", false},  // only the file's own name counts
      {"x.cmdx", false},
      {"x.bat.exe", false},
      {"batch", false},
      {"cmd", false},
      {"cmd.exe", false},
      {"C:", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isBatchFile(c.path), c.batch) << c.path;
}

TEST(PosixShellArgument, QuotesWhatTheShellWouldReadOtherwise) {
  struct Case {
    const char* arg;
    const char* want;
  } cases[] = {
      {"/srv/vorna/agent-1", "/srv/vorna/agent-1"},
      {"C:/x,y@z+%=_.", "C:/x,y@z+%=_."},
      {"", "''"},
      {"/srv/my agents", "'/srv/my agents'"},
      {"it's", "'it'\\''s'"},
      {"$HOME/*", "'$HOME/*'"},
      {"a\\b", "'a\\b'"},
      {"~/agents", "'~/agents'"},
      {"caf\u00e9", "'caf\u00e9'"},
  };
  for (const auto& c : cases) EXPECT_EQ(quotePosixShellArgument(c.arg), c.want) << c.arg;
}

}  // namespace
}  // namespace vorna::platform
