#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include "platform/fs.h"
#include "platform/platform.h"
#include "platform/signals.h"
#include "support/files.h"
#include "support/temp_env.h"

namespace vorna::platform {
namespace {

TEST(Paths, CleanAndJoin) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},        {"/", "/"},      {"a//b/", "a/b"},  {"/a/./b/../c", "/a/c"},
      {"../x", "../x"}, {"/../x", "/x"}, {"a/../..", ".."}, {"./", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;
  EXPECT_EQ(joinPath("/etc/", "vorna"), "/etc/vorna");
  EXPECT_EQ(joinPath("", "x"), "x");
  EXPECT_EQ(joinPath("d", "../agent.json"), "agent.json");
  for (auto [in, want] :
       {std::pair{"/etc/vorna/agent.json", "/etc/vorna"}, std::pair{"/agent.json", "/"},
        std::pair{"agent.json", "."}, std::pair{"rel/agent.json", "rel"}}) {
    EXPECT_EQ(dirName(in), want) << in;
  }
}

TEST(LookPath, SearchesPathButNeverTheCurrentDirectory) {
  testing::TempDir tmp;
  testing::ScopedEnv env;
  std::filesystem::create_directories(tmp / "bin");
  for (std::string p : {tmp / "bin/tool", tmp / "here-only"}) {
    testing::writeText(p, "#!/bin/sh\n");
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }
  testing::writeText(tmp / "bin/plain", "not executable");
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  env.set("PATH", ":.:" + (tmp / "bin"));
  EXPECT_EQ(lookPath("tool").value_or(""), tmp / "bin/tool");
  EXPECT_FALSE(lookPath("here-only"));
  EXPECT_FALSE(lookPath("plain"));
  EXPECT_EQ(lookPath("./here-only").value_or(""), "./here-only");
  std::filesystem::current_path(cwd);
}

TEST(LookPath, ResolveProgramGivesTheAbsolutePathThatWouldRun) {
  testing::TempDir tmp;
  testing::ScopedEnv env;
  std::filesystem::create_directories(tmp / "bin");
  std::filesystem::create_directories(tmp / "work");
  for (std::string p : {tmp / "bin/tool", tmp / "work/tool"}) {
    testing::writeText(p, "#!/bin/sh\n");
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
  }
  env.set("PATH", tmp / "bin");
  const std::string work = tmp / "work";
  EXPECT_EQ(resolveProgram("tool", work).value_or(""), tmp / "bin/tool");
  EXPECT_EQ(resolveProgram("./tool", work).value_or(""), tmp / "work/tool");
  EXPECT_EQ(resolveProgram("../bin//tool", work).value_or(""), tmp / "bin/tool");
  EXPECT_EQ(resolveProgram(tmp / "bin/../work/tool", "/").value_or(""), tmp / "work/tool");
  EXPECT_FALSE(resolveProgram("./tool", tmp / "bin/.."));
  EXPECT_FALSE(resolveProgram("missing", work));
  auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.path());
  EXPECT_EQ(resolveProgram("work/tool", "").value_or(""), tmp / "work/tool");
  std::filesystem::current_path(cwd);
}

TEST(Files, AtomicWriteReplacesWholeFileOwnerOnly) {
  testing::TempDir tmp;
  std::string path = tmp / "state.json";
  ASSERT_FALSE(writeFileAtomic(path, "first"));
  ASSERT_FALSE(writeFileAtomic(path, "second"));
  EXPECT_EQ(readFile(path).value_or(""), "second");
  EXPECT_EQ(testing::fileMode(path), 0600u);
  auto entries = listDir(tmp.path());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  auto missing = readFile(tmp / "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotFound(missing.error()));
  EXPECT_TRUE(writeFileAtomic(tmp / "no/such/dir/f.json", "x"));
  ASSERT_FALSE(mkdirAll(tmp / "made/deeper"));
  EXPECT_EQ(testing::fileMode(tmp / "made"), 0700u);
  EXPECT_EQ(testing::fileMode(tmp / "made/deeper"), 0700u);
}

// Only the temporary names of writeFileAtomic are cleaned up after a kill.
TEST(Files, LimitedReadRefusesLongerFiles) {
  testing::TempDir tmp;
  const std::string path = tmp / "f";
  testing::writeText(path, std::string(70000, 'x'));
  EXPECT_EQ(readFileLimited(path, 70000).value_or("").size(), 70000u);
  auto longer = readFileLimited(path, 69999);
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().message(), "read " + path + ": longer than 69999 bytes");
  EXPECT_FALSE(readFileLimited(path, 0));
  testing::writeText(path, "");
  EXPECT_EQ(readFileLimited(path, 0).value_or("?"), "");
  auto missing = readFileLimited(tmp / "nope", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotFound(missing.error()));
}

TEST(Files, StaleTemporariesOfAtomicWritesAreRemoved) {
  testing::TempDir tmp;
  for (std::string name : {".e-1.json.Ab12Cd.tmp", ".agent.json.000000.tmp"}) {
    EXPECT_TRUE(isAtomicWriteTemporary(name)) << name;
    testing::writeText(tmp / name, "{");
  }
  for (std::string name : {"e-1.json", ".keep.tmp", ".e-1.json.Ab12C.tmp", ".e-1.json.Ab1-Cd.tmp",
                           "x.json.Ab12Cd.tmp", "..Ab12Cd.tmp", ".e-1.jsonAb12Cd.tmp"}) {
    EXPECT_FALSE(isAtomicWriteTemporary(name)) << name;
    testing::writeText(tmp / name, "{");
  }
  std::filesystem::create_directories(tmp / ".dir.json.Zz9999.tmp");
  EXPECT_EQ(removeStaleTemporaries(tmp.path()), 2u);
  EXPECT_EQ(listDir(tmp.path())->size(), 8u);
  EXPECT_EQ(removeStaleTemporaries(tmp / "missing"), 0u);
}

// The enrollment prompt asks only when standard input is a character device: the null device
// counts, files and pipes do not.
TEST(Streams, CharacterDevices) {
  testing::TempDir tmp;
  testing::writeText(tmp / "file", "y\n");
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int file = ::open((tmp / "file").c_str(), O_RDONLY | O_CLOEXEC);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  EXPECT_TRUE(isCharDevice(devNull));
  EXPECT_FALSE(isCharDevice(file));
  EXPECT_FALSE(isCharDevice(pipeFds[0]));
  for (int fd : {devNull, file, pipeFds[0], pipeFds[1]}) ::close(fd);
  EXPECT_FALSE(isCharDevice(-1));
}

TEST(Signals, TerminateCancelsTheContext) {
  base::Context root = base::Context::background();
  {
    SignalCancel signals(root);
    EXPECT_FALSE(signals.context().done());
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_FALSE(base::sleepFor(signals.context(), std::chrono::seconds(30)));
    EXPECT_TRUE(signals.context().done());
  }
  EXPECT_FALSE(root.done());
}

}  // namespace
}  // namespace vorna::platform
