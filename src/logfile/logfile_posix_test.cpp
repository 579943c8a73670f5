// The log file on POSIX: what another user could put at its path or around it is refused at
// the start, said on standard error, and never written to or waited on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <sstream>
#include <string>

#include "logfile/logfile.h"
#include "support/files.h"
#include "support/other_user.h"
#include "support/temp_env.h"

namespace vorna::logfile {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::TempDir;
using testing::writeText;

constexpr char kRefused[] = "log file refused, logging to standard error only: ";
constexpr char kFix[] = "; fix: remove it, or choose another log file";

// What standard error shows when a LoggedIo at path is made and one line is written through it.
// Run on a thread: an open that waits (a FIFO without a reader) is released by opening the FIFO
// for reading, and the test fails instead of hanging.
std::string stderrOfOneLine(const std::string& path) {
  std::ostringstream err;
  std::istringstream in;
  std::ostringstream out;
  auto done = std::async(std::launch::async, [&] {
    base::Io io{.in = in, .out = out, .err = err};
    LoggedIo logged(io, path);
    logged.io().err << "a line\n" << std::flush;
  });
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "the log's open of " << path << " is still waiting";
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    done.wait();
    if (reader >= 0) ::close(reader);
  }
  return err.str();
}

TEST(LogFilePosix, RefusesWhatOthersCouldPlantOrRead) {
  TempDir tmp;
  const std::string me = std::to_string(::geteuid());
  fs::create_directories(tmp / "open");
  fs::permissions(tmp / "open", fs::perms::all);
  fs::create_directories(tmp / "sticky");
  fs::permissions(tmp / "sticky", fs::perms::all | fs::perms::sticky_bit);
  writeText(tmp / "mine", "kept\n");
  const bool root = testing::canGiveAway();
  struct Case {
    std::string name;
    std::function<void(const std::string&)> plant;  // makes what lies at the path
    std::string dir;                                // where the path is; tmp by default
    std::string why;                                // the line after kRefused
    bool needsRoot = false;
  } cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "",
       ": not a regular file"},
      {"link", [&](const std::string& p) { fs::create_symlink(tmp / "mine", p); }, "",
       ": is a symbolic link"},
      {"hard link", [&](const std::string& p) { fs::create_hard_link(tmp / "mine", p); }, "",
       ": has other names (hard links)"},
      {"directory", [](const std::string& p) { fs::create_directory(p); }, "",
       ": not a regular file"},
      {"theirs",
       [](const std::string& p) {
         writeText(p, "theirs\n");
         ASSERT_TRUE(testing::giveToOtherUser(p));
       },
       "", ": owned by uid 65534, not by this user (uid " + me + ")", true},
      // The sticky bit keeps others from moving the agent's file, not from planting their own.
      {"theirs in sticky",
       [](const std::string& p) {
         writeText(p, "theirs\n");
         ASSERT_TRUE(testing::giveToOtherUser(p));
       },
       tmp / "sticky", ": owned by uid 65534, not by this user (uid " + me + ")", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && !root) continue;
    const std::string path = (c.dir.empty() ? tmp.path() : c.dir) + "/" + c.name + ".log";
    c.plant(path);
    const std::string before = fs::is_regular_file(path) ? readText(path) : "";
    EXPECT_EQ(stderrOfOneLine(path), kRefused + path + c.why + kFix + "\na line\n");
    if (fs::is_regular_file(path)) {
      EXPECT_EQ(readText(path), before);
    }
  }
  EXPECT_EQ(readText(tmp / "mine"), "kept\n");

  // A directory others may write could have any file swapped in under the log's name.
  const std::string inOpen = tmp / "open/agent.log";
  EXPECT_EQ(stderrOfOneLine(inOpen), kRefused + (tmp / "open") +
                                         ": writable by other users (mode 0777); fix: chmod go-w " +
                                         (tmp / "open") + "\na line\n");
  EXPECT_FALSE(fs::exists(inOpen));

  // The agent's own file in a sticky directory stays its own: others can neither move it nor
  // write it. A directory reached through a link is judged for what it is.
  fs::create_directory_symlink(tmp.path(), tmp / "dir-link");
  for (const std::string& path : {tmp / "sticky/agent.log", tmp / "dir-link/linked.log"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(stderrOfOneLine(path), "a line\n");
    EXPECT_EQ(testing::fileMode(path), 0600u);
    EXPECT_NE(readText(path).find(" a line\n"), std::string::npos);
  }
  if (!root) GTEST_SKIP() << "files of another user need root";
}

// A move aside that fails is tried again at the next line; a log that cannot move aside until it
// has twice its bound ends, says why, and drops the rest. Each line is 28 bytes with its time.
TEST(LogFilePosix, ARotationThatFailsIsTriedAgainThenEndsTheFile) {
  TempDir tmp;
  const auto lineCount = [](const std::string& file) {
    std::istringstream lines(readText(file));
    int count = 0;
    for (std::string line; std::getline(lines, line);) ++count;
    return count;
  };
  {
    const std::string path = tmp / "brief.log";
    fs::create_directories(olderLogPath(path) + "/in the way");
    LogFile log(path, 80);
    for (const char* line : {"line 1", "line 2", "line 3", "line 4"}) EXPECT_FALSE(log.write(line));
    fs::remove_all(olderLogPath(path));
    EXPECT_FALSE(log.write("line 5"));
    EXPECT_FALSE(log.error());
    EXPECT_EQ(lineCount(olderLogPath(path)), 5);
    EXPECT_EQ(lineCount(path), 0);
  }
  const std::string path = tmp / "service.log";
  fs::create_directories(olderLogPath(path) + "/in the way");
  std::ostringstream next;
  LogFile log(path, 80);
  TeeLines tee(next, log);
  std::ostream err(&tee);
  for (int i = 1; i <= 7; ++i) err << "line " << i << "\n";
  EXPECT_EQ(next.str(),
            "line 1\nline 2\nline 3\nline 4\nline 5\nline 6\nlog file given up, logging to "
            "standard error only: rename " +
                path + " to " + olderLogPath(path) + ": Is a directory\nline 7\n");
  EXPECT_EQ(log.dropped(), 1u);
  ASSERT_TRUE(log.error());
  EXPECT_EQ(lineCount(path), 6);
}

}  // namespace
}  // namespace vorna::logfile
