#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/fs.h"
#include "platform/platform.h"
#include "platform/service.h"
#include "platform/signals.h"
#include "support/files.h"
#include "support/other_user.h"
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
  for (const std::string& p : {tmp / "bin/tool", tmp / "here-only"}) {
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
  for (const std::string& p : {tmp / "bin/tool", tmp / "work/tool"}) {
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
  EXPECT_EQ(readFile(path, 1024).value_or(""), "second");
  EXPECT_EQ(testing::fileMode(path), 0600u);
  auto entries = listDir(tmp.path());
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  auto missing = readFile(tmp / "nope", 1024);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotFound(missing.error()));
  EXPECT_TRUE(writeFileAtomic(tmp / "no/such/dir/f.json", "x"));
  ASSERT_FALSE(mkdirAll(tmp / "made/deeper"));
  EXPECT_EQ(testing::fileMode(tmp / "made"), 0700u);
  EXPECT_EQ(testing::fileMode(tmp / "made/deeper"), 0700u);
}

// Files that are not what they claim are refused at once, named, and never read into memory.
TEST(Files, ReadRefusesWhatIsNotABoundedRegularFile) {
  testing::TempDir tmp;
  std::filesystem::create_symlink("/dev/zero", tmp / "zero.json");
  ASSERT_EQ(::mkfifo((tmp / "fifo.json").c_str(), 0600), 0);  // no writer: opening must not wait
  std::filesystem::create_directory(tmp / "dir.json");
  testing::writeText(tmp / "big.json", "");
  std::filesystem::resize_file(tmp / "big.json", 50'000'000);  // sparse: the size alone refuses it
  testing::writeText(tmp / "limit.json", std::string(1024, 'x'));
  testing::writeText(tmp / "over.json", std::string(1025, 'x'));
  std::filesystem::create_symlink(tmp / "limit.json", tmp / "link.json");
  struct Case {
    std::string name, why;
  } cases[] = {
      {"zero.json", "not a regular file"},     {"fifo.json", "not a regular file"},
      {"dir.json", "not a regular file"},      {"big.json", "larger than 1024 bytes"},
      {"over.json", "larger than 1024 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = readFile(tmp / c.name, 1024);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "read " + (tmp / c.name) + ": " + c.why);
  }
  // Exactly at the limit, also through a link, is read whole.
  EXPECT_EQ(readFile(tmp / "link.json", 1024).value_or("").size(), 1024u);
  // A file that reports no size (as those under /proc do) is still cut off by the read.
  auto proc = readFile("/proc/self/status", 16);
  ASSERT_FALSE(proc);
  EXPECT_NE(proc.error().message().find("larger than 16 bytes"), std::string::npos);
  EXPECT_TRUE(exists(tmp / "limit.json"));
  EXPECT_FALSE(exists(tmp / "absent.json"));
}

// What other users can change is not trusted with credentials or results.
TEST(Files, TrustCheck) {
  testing::TempDir tmp;
  const std::string me = std::to_string(::geteuid());
  std::filesystem::create_directory(tmp / "mine");
  std::filesystem::create_directory(tmp / "open");
  std::filesystem::permissions(tmp / "open", std::filesystem::perms::all);
  testing::writeText(tmp / "group.json", "{}");
  std::filesystem::permissions(tmp / "group.json", std::filesystem::perms::group_write,
                               std::filesystem::perm_options::add);
  std::filesystem::create_directory_symlink(tmp / "mine", tmp / "link");
  struct Case {
    std::string path, why;  // why: empty when trusted
  } cases[] = {
      {tmp / "mine", ""},
      {"/", ""},  // root's
      {tmp / "open", "writable by other users (mode 0777); fix: chmod go-w " + (tmp / "open")},
      {tmp / "group.json",
       "writable by other users (mode 0664); fix: chmod go-w " + (tmp / "group.json")},
      {tmp / "link", "is a symbolic link; use the real path, or replace the link with it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto err = checkTrusted(c.path);
    if (c.why.empty()) {
      EXPECT_FALSE(err) << err->message();
      continue;
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), c.path + ": " + c.why);
    EXPECT_TRUE(base::is(*err, errUntrusted()));
  }
  auto missing = checkTrusted(tmp / "absent");
  ASSERT_TRUE(missing);
  EXPECT_TRUE(isNotFound(*missing));
}

// A file runs with the agent's rights only when no other user can change it or anything on its
// way down from the base: a directory they could write, or own, would let them swap the file
// between the check and the start.
TEST(Files, TrustedPathChecksEveryEntryFromTheBaseDown) {
  namespace fs = std::filesystem;
  testing::TempDir tmp;
  const std::string w = tmp / "w";
  for (const char* d : {"w/bin", "w/open", "w/sticky/mine", "w/group", "w/shared/theirs",
                        "w/theirs", "w/sticky/theirs"}) {
    fs::create_directories(tmp / d);
  }
  fs::permissions(w + "/open", fs::perms::all);
  fs::permissions(w + "/group", fs::perms::group_write, fs::perm_options::add);
  fs::permissions(w + "/sticky", fs::perms::all | fs::perms::sticky_bit);
  for (const char* f : {"bin/x", "open/x", "sticky/x", "sticky/mine/x", "group/x", "theirs/x",
                        "sticky/theirs/x", "bin/planted"}) {
    testing::writeText(w + "/" + f, "#!/bin/sh\n");
  }
  fs::create_directory_symlink(w + "/bin", w + "/link");
  fs::create_symlink(w + "/bin/x", w + "/bin/lx");
  fs::create_directory_symlink(w, tmp / "base-link");
  const bool root = testing::canGiveAway();
  if (root) {
    for (const char* p : {"theirs", "sticky/theirs", "bin/planted"}) {
      ASSERT_TRUE(testing::giveToOtherUser(w + "/" + p));
    }
  }
  const std::string me = std::to_string(::geteuid());
  const std::string link = "is a symbolic link; use the real path, or replace the link with it";
  struct Case {
    std::string base, rel;
    std::string bad, why;  // the path at fault and why; empty when trusted
    bool needsRoot = false;
  } cases[] = {
      {w, "bin/x", "", ""},
      {w, "./bin//x", "", ""},
      {tmp / "base-link", "bin/x", "", ""},  // the base itself may be reached through a link
      // Others may write a sticky directory, but not rename what is the agent's in it.
      {w, "sticky/x", "", ""},
      {w, "sticky/mine/x", "", ""},
      {w, "open/x", w + "/open",
       "writable by other users (mode 0777); fix: chmod go-w " + w + "/open"},
      {w, "group/x", w + "/group",
       "writable by other users (mode 0775); fix: chmod go-w " + w + "/group"},
      {w + "/open", "x", w + "/open",
       "writable by other users (mode 0777); fix: chmod go-w " + w + "/open"},
      {w, "link/x", w + "/link", link},
      {w, "bin/lx", w + "/bin/lx", link},
      {w, "../w/bin/x", w + "/../w/bin/x",
       "climbs out of the checked directory; name the file below " + w},
      {w, "theirs/x", w + "/theirs",
       "owned by uid 65534, not by this user (uid " + me + ") or root; fix: chown " + me + " " + w +
           "/theirs",
       true},
      {w, "sticky/theirs/x", w + "/sticky/theirs",
       "owned by uid 65534, not by this user (uid " + me + ") or root; fix: chown " + me + " " + w +
           "/sticky/theirs",
       true},
      {w, "bin/planted", w + "/bin/planted",
       "owned by uid 65534, not by this user (uid " + me + ") or root; fix: chown " + me + " " + w +
           "/bin/planted",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " " + c.rel);
    if (c.needsRoot && !root) continue;
    auto got = checkTrustedPath(c.base, c.rel);
    if (c.bad.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->path, cleanPath(c.base + "/" + c.rel));
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.bad + ": " + c.why);
    EXPECT_TRUE(base::is(got.error(), errUntrusted()));
  }
  auto missing = checkTrustedPath(w, "bin/none");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotFound(missing.error()));
  if (!root) GTEST_SKIP() << "cases with another user's entries need root";
}

TEST(Files, OtherUsersFilesAreNotTrustedNorReadAsOwn) {
  VORNA_SKIP_UNLESS_ROOT();
  testing::TempDir tmp;
  testing::writeText(tmp / "planted.json", "{}");
  ASSERT_TRUE(testing::giveToOtherUser(tmp / "planted.json"));
  auto err = checkTrusted(tmp / "planted.json");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), (tmp / "planted.json") +
                                ": owned by uid 65534, not by this user (uid 0) or root; fix: "
                                "chown 0 " +
                                (tmp / "planted.json"));
  auto foreign = readOwnFile(tmp / "planted.json", 1024);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().message(),
            "read " + (tmp / "planted.json") + ": not owned by this user");
  EXPECT_TRUE(base::is(foreign.error(), errNotOwnFile()));
  EXPECT_EQ(readFile(tmp / "planted.json", 1024).value_or(""), "{}");  // readable, just not ours
}

TEST(Files, ReadOwnFileFollowsNoLink) {
  testing::TempDir tmp;
  testing::writeText(tmp / "real.json", "{}");
  std::filesystem::create_symlink(tmp / "real.json", tmp / "aaa.json");
  auto viaLink = readOwnFile(tmp / "aaa.json", 1024);
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(viaLink.error().message(), "read " + (tmp / "aaa.json") + ": is a symbolic link");
  EXPECT_TRUE(base::is(viaLink.error(), errNotOwnFile()));
  // A file that is not there is no refusal of what it is.
  auto missing = readOwnFile(tmp / "missing.json", 1024);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(base::is(missing.error(), errNotOwnFile()));
  EXPECT_EQ(readOwnFile(tmp / "real.json", 1024).value_or(""), "{}");
}

// Only the temporary names of writeFileAtomic are cleaned up after a kill.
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

TEST(Service, NotAvailableHere) {
  EXPECT_FALSE(isWindowsService());
  bool ran = false;
  auto err = runService("vorna-test", [&](const std::vector<std::string>&, ServiceChannel&) {
    ran = true;
    return ServiceExit{};
  });
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "service: not supported on this system");
  EXPECT_FALSE(ran);
}

// Names Windows cannot hold are ordinary here, and case tells names apart.
TEST(PosixNames, EveryElementIsAnOrdinaryNameAndCaseCounts) {
  for (const char* name : {"aux", "dir/NUL.txt", "a:b", "x.", "COM1 "}) {
    EXPECT_EQ(nameProblem(name), std::nullopt) << name;
  }
  EXPECT_NE(fileNameKey("A.txt"), fileNameKey("a.txt"));
}

TEST(PosixFiles, RenameReplacesAndNamesBothPathsWhenItFails) {
  testing::TempDir tmp;
  const std::string from = tmp / "new", to = tmp / "old";
  ASSERT_FALSE(writeFileAtomic(from, "new"));
  ASSERT_FALSE(writeFileAtomic(to, "old"));
  ASSERT_FALSE(renameReplacing(from, to));
  EXPECT_EQ(readFile(to, 10).value_or(""), "new");
  auto err = renameReplacing(from, to);
  ASSERT_TRUE(err);
  EXPECT_TRUE(isNotFound(*err));
  EXPECT_EQ(err->message(), "rename " + from + " to " + to + ": No such file or directory");
}

}  // namespace
}  // namespace vorna::platform
