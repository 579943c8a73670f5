#include "logfile/logfile.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.h"
#include "platform/platform.h"
#include "support/files.h"
#include "support/temp_env.h"

namespace vorna::logfile {
namespace {

using testing::readText;
using testing::TempDir;
using testing::writeText;

// The lines of a log file with their time stamps taken off; each stamp must be well formed.
std::vector<std::string> linesOf(const std::string& path) {
  static const std::regex stamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ )");
  std::vector<std::string> out;
  std::istringstream in(readText(path));
  for (std::string line; std::getline(in, line);) {
    EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    out.push_back(line.substr(21));
  }
  return out;
}

// A file that reaches the limit is moved aside whole, replacing the older one: the newest lines
// are always in the current file, the ones before them in the older file, nothing else is kept.
// An existing log of this user's is appended to, and each new file is made owner-only.
TEST(LogFile, MovesAsideAtTheLimit) {
  TempDir tmp;
  const std::string path = tmp / "service.log";
  LogFile(path).write("line 0");
  // A stamped line of "line N" takes 28 bytes: three of them reach 80.
  LogFile log(path, 80);
  EXPECT_FALSE(log.error());
  for (int i = 1; i <= 7; ++i) EXPECT_FALSE(log.write("line " + std::to_string(i)));
  EXPECT_EQ(linesOf(olderLogPath(path)), (std::vector<std::string>{"line 3", "line 4", "line 5"}));
  EXPECT_EQ(linesOf(path), (std::vector<std::string>{"line 6", "line 7"}));
  for (int i = 8; i <= 9; ++i) EXPECT_FALSE(log.write("line " + std::to_string(i)));
  EXPECT_EQ(linesOf(olderLogPath(path)), (std::vector<std::string>{"line 6", "line 7", "line 8"}));
  EXPECT_EQ(linesOf(path), (std::vector<std::string>{"line 9"}));
  EXPECT_EQ(log.dropped(), 0u);
  EXPECT_TRUE(platform::isOwnerOnly(path));
  EXPECT_TRUE(platform::isOwnerOnly(olderLogPath(path)));

  // Where no file can be written the line is dropped and counted, and the caller goes on.
  LogFile nowhere(platform::joinPath(tmp / "missing dir", "service.log"));
  nowhere.write("lost");
  EXPECT_EQ(nowhere.dropped(), 1u);
}

// Everything passes through to the next stream; the log gets each line once it is complete,
// the unfinished rest when the tee goes, and one line per call however the text is cut.
TEST(LogFile, TeeSplitsLinesAndPassesAllOn) {
  TempDir tmp;
  const std::string path = tmp / "service.log";
  std::ostringstream next;
  {
    LogFile log(path);
    TeeLines tee(next, log);
    std::ostream err(&tee);
    err << "first line\nsecond ";
    err << "line\n" << 'x' << "\n\n";
    EXPECT_EQ(tee.lastLine(), "");
    err << "-token required\n";
    EXPECT_EQ(tee.lastLine(), "-token required");
    err << "no end";
    err.flush();
    EXPECT_EQ(linesOf(path),
              (std::vector<std::string>{"first line", "second line", "x", "", "-token required"}));
  }
  EXPECT_EQ(next.str(), "first line\nsecond line\nx\n\n-token required\nno end");
  EXPECT_EQ(linesOf(path), (std::vector<std::string>{"first line", "second line", "x", "",
                                                     "-token required", "no end"}));

  // Without a path the streams are left as they are.
  std::ostringstream direct;
  std::istringstream in;
  base::Io io{.in = in, .out = direct, .err = direct};
  LoggedIo plain(io, "");
  EXPECT_EQ(&plain.io().err, &direct);
  LoggedIo logged(io, tmp / "other.log");
  logged.io().err << "to both\n";
  EXPECT_EQ(direct.str(), "to both\n");
  // Under the service manager standard error goes nowhere: the log goes on all the same.
  direct.setstate(std::ios::badbit);
  logged.io().err << "only logged\n" << std::flush;
  logged.io().err << "still logged\n";
  EXPECT_TRUE(logged.io().err.good());
  EXPECT_EQ(linesOf(tmp / "other.log"),
            (std::vector<std::string>{"to both", "only logged", "still logged"}));
}

// Lines written from several threads at once, each in one write, arrive whole.
TEST(LogFile, ConcurrentWritersKeepLinesWhole) {
  TempDir tmp;
  const std::string path = tmp / "service.log";
  LogFile log(path);
  std::ostringstream next;
  TeeLines tee(next, log);
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < 4; ++t) {
      writers.emplace_back([&tee, t] {
        std::ostream err(&tee);
        const std::string line = "writer " + std::to_string(t) + " line\n";
        for (int i = 0; i < 50; ++i) err << line << std::flush;
      });
    }
  }
  const auto lines = linesOf(path);
  ASSERT_EQ(lines.size(), 200u);
  for (const auto& line : lines)
    EXPECT_TRUE(std::regex_match(line, std::regex("writer [0-3] line")));
}

// What cannot be the log is named once, with why and the fix, and standard error goes on
// alone: the agent runs all the same.
TEST(LogFile, ADirectoryAtThePathIsRefusedAndStandardErrorGoesOn) {
  TempDir tmp;
  const std::string path = tmp / "service.log";
  ASSERT_FALSE(platform::mkdirAll(path));
  std::ostringstream err;
  std::istringstream in;
  base::Io io{.in = in, .out = err, .err = err};
  LoggedIo logged(io, path);
  logged.io().err << "still said\n";
  EXPECT_EQ(err.str(), "log file refused, logging to standard error only: " + path +
                           ": not a regular file; fix: remove it, or choose another log file\n"
                           "still said\n");
  EXPECT_EQ(logged.lastLine(), "still said");
  EXPECT_TRUE(platform::listDir(path).value().empty());
}

TEST(LogFile, TailTakesTheOlderFileWhenNeeded) {
  TempDir tmp;
  const std::string path = tmp / "service.log";
  EXPECT_TRUE(platform::isNotFound(tailLog(path, 5).error()));
  writeText(olderLogPath(path), "o1\no2\no3\n");
  writeText(path, "c1\nc2\n");
  struct Case {
    std::size_t lines;
    std::string want;
  } cases[] = {
      {1, "c2\n"},
      {2, "c1\nc2\n"},
      {4, "o2\no3\nc1\nc2\n"},
      {100, "o1\no2\no3\nc1\nc2\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(tailLog(path, c.lines).value_or("error"), c.want) << c.lines;
  // Only the older file (the current one was just moved aside), and a last line without its end.
  platform::removeFile(path);
  writeText(olderLogPath(path), "o1\no2");
  EXPECT_EQ(tailLog(path, 1).value_or("error"), "o2\n");
}

}  // namespace
}  // namespace vorna::logfile
