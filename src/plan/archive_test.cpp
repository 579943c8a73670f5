/*
 * Runs extractTarGz and checkNames against the real file system. Archives are built in memory and
 * unpacked below a temporary directory, and the outcome is judged by the returned error together
 * with a listing of the tree. Each table case that unpacks gets a Dest of its own, so nothing one
 * case leaves behind can affect the next. Where the rules for names differ between systems, the
 * expectation is chosen at run time by asking the platform code.
 */
#include "plan/archive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "plan/store.h"
#include "platform/fs.h"
#include "platform/host.h"
#include "platform/platform.h"
#include "support/child_program.h"
#include "support/files.h"
#include "support/tar_builder.h"
#include "support/temp_env.h"

namespace vorna::plan {
namespace {

namespace fs = std::filesystem;
using testing::makeTarGz;
using testing::TarEntry;
using testing::TarType;
using Names = std::set<std::string>;

// Every entry under dir, relative, with "/" between elements and "/" after directories.
Names tree(const std::string& dir) {
  Names names;
  const fs::path root = platform::fsPath(dir);
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = platform::utf8Path(e.path().lexically_relative(root));
    // Lets one expected set serve Windows too, where the relative path comes with backslashes.
    std::replace(rel.begin(), rel.end(), '\\', '/');
    // is_directory follows links, so without the second test a link to a directory would be listed
    // just like a real one. The missing slash is what tells them apart.
    if (e.is_directory() && !e.is_symlink()) rel += "/";
    names.insert(rel);
  }
  return names;
}

// A file that cannot be opened reads as an empty string, so a comparison with "" does not prove
// that the file exists; the tree listing has to.
std::string read(const std::string& path) {
  std::ifstream in(platform::fsPath(path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A destination below a temporary directory, so that escapes have somewhere to land.
struct Dest {
  // Must stay before dir, whose initializer uses it: members are initialized in the order they are
  // declared.
  vorna::testing::TempDir tmp;
  std::string dir = tmp / "tree";
  Dest() { fs::create_directory(platform::fsPath(dir)); }
};

TEST(ExtractTarGz, UnpacksATreeWithItsModes) {
  Dest d;
  // Longer than the unpacker's copy buffer of 262144 bytes, so writing it takes more than one pass
  // of the copy loop.
  const std::string big(300000, 'z');
  // No entry lists "deep" or "deep/er", so they can come only from the name of the file in them,
  // while "scripts" has its own entry. Both ways of making a directory are covered.
  auto err = extractTarGz(makeTarGz({{"vorna.yaml", TarType::File, "steps: []\n"},
                                     {"scripts", TarType::Dir},
                                     {"scripts/fix.sh", TarType::File, "#!/bin/sh\n"},
                                     {"deep/er/big.bin", TarType::File, big},
                                     {"caf\xC3\xA9.txt", TarType::File, "\xE2\x82\xAC"},
                                     {"empty", TarType::File}}),
                          d.dir);
  ASSERT_FALSE(err) << err->message();
  EXPECT_EQ(tree(d.dir), (Names{"vorna.yaml", "scripts/", "scripts/fix.sh", "deep/", "deep/er/",
                                "deep/er/big.bin", "caf\xC3\xA9.txt", "empty"}));
  EXPECT_EQ(read(d.dir + "/scripts/fix.sh"), "#!/bin/sh\n");
  EXPECT_EQ(read(d.dir + "/deep/er/big.bin"), big);
  EXPECT_EQ(read(d.dir + "/caf\xC3\xA9.txt"), "\xE2\x82\xAC");
  EXPECT_EQ(read(d.dir + "/empty"), "");
  if (platform::hostOS() != "windows") {
    // 0755 and 0644 less the umask: never writable by group or others.
    for (auto [path, owner] : {std::pair{"/deep/er", 0700u},
                               {"/scripts", 0700u},
                               {"/scripts/fix.sh", 0600u},
                               {"/vorna.yaml", 0600u}}) {
      unsigned mode = testing::fileMode(d.dir + path);
      // Keeps only the bits beyond 0755 or 0644: a directory with mode 0775 leaves 0020 and fails,
      // while one with 0700, made under a strict umask, leaves 0 and passes. The owner value also
      // tells directories (0700) from files (0600).
      EXPECT_EQ(mode & 0777 & ~(owner == 0700u ? 0755u : 0644u), 0u) << path;
      // The other direction: the owner's own bits must all be there, or a mode of 0 would pass the
      // check above.
      EXPECT_EQ(mode & owner, owner) << path;
    }
  }
}

TEST(ExtractTarGz, SkipsUnsafeNamesAndEntriesThatAreNotFilesOrDirectories) {
  struct Case {
    std::string what;
    TarEntry entry;
  };
  vorna::testing::TempDir outside;
  const std::string absolute = outside / "abs.txt";
  // "a/../b" would still end up inside the destination and "a..b" climbs nowhere, yet both are
  // skipped, because the unpacker looks for ".." anywhere in the name.
  const Case cases[] = {
      {"parent", {"../x", TarType::File, "escaped"}},
      {"parent inside", {"a/../b", TarType::File, "b"}},
      {"dots in a name", {"a..b", TarType::File, "dots"}},
      {"parent directory", {"../d", TarType::Dir}},
      {"absolute", {absolute, TarType::File, "abs"}},
      {"symlink", {"ln", TarType::Symlink, outside.path()}},
      {"hardlink", {"hl", TarType::Hardlink, "ok.txt"}},
      {"device", {"dev", TarType::CharDev}},
      {"fifo", {"fifo", TarType::Fifo}},
  };
  for (const auto& c : cases) {
    Dest d;
    auto err = extractTarGz(makeTarGz({{"ok.txt", TarType::File, "ok"}, c.entry}), d.dir);
    // A skipped entry is not an error: the archive as a whole must still succeed.
    ASSERT_FALSE(err) << c.what << ": " << err->message();
    EXPECT_EQ(tree(d.dir), Names{"ok.txt"}) << c.what;
    // Lists the parent of the destination as well, since "../x" and "../d" would land beside
    // "tree" and not show in the listing above.
    EXPECT_EQ(tree(d.tmp.path()), (Names{"tree/", "tree/ok.txt"})) << c.what;
  }
  // All cases share this directory, so one check at the end covers both the absolute name and the
  // target of the symbolic link.
  EXPECT_TRUE(tree(outside.path()).empty());
}

// Names Windows cannot hold, and names that differ only in case, are refused there (taking back
// what the archive wrote before), and are ordinary names elsewhere.
TEST(ExtractTarGz, NamesTheSystemCannotHoldAreRefusedNamingTheEntry) {
  // Asks the same function the unpacker uses, so the expectation follows the rules in force here
  // rather than the name of the system.
  const bool windowsNames = platform::nameProblem("aux").has_value();
  const TarEntry ok{"ok.txt", TarType::File, "ok"};
  struct Case {
    std::string what;
    std::vector<TarEntry> entries;
    std::string wantErr;  // on Windows
    Names wantTree;       // elsewhere
  } cases[] = {
      {"device directory",
       {ok, {"aux/x", TarType::File, "x"}},
       "archive entry \"aux/x\": \"aux\" is a device name on Windows",
       {"ok.txt", "aux/", "aux/x"}},
      {"device with an extension",
       {ok, {"docs/NUL.txt", TarType::File, "n"}},
       "archive entry \"docs/NUL.txt\": \"NUL.txt\" is a device name on Windows",
       {"ok.txt", "docs/", "docs/NUL.txt"}},
      {"stream",
       {ok, {"notes:zone", TarType::File, "z"}},
       "archive entry \"notes:zone\": \"notes:zone\" holds a colon, which names an alternate "
       "data stream on Windows",
       {"ok.txt", "notes:zone"}},
      {"case duplicates",
       {ok, {"Read.me", TarType::File, "1"}, {"read.ME", TarType::File, "2"}},
       "archive entries \"Read.me\" and \"read.ME\": names that differ only in case are one "
       "file here",
       {"ok.txt", "Read.me", "read.ME"}},
  };
  for (const auto& c : cases) {
    Dest d;
    auto err = extractTarGz(makeTarGz(c.entries), d.dir);
    if (windowsNames) {
      ASSERT_TRUE(err) << c.what;
      EXPECT_EQ(err->message(), c.wantErr) << c.what;
      // "ok.txt" comes first in every case and is on disk when the later entry is refused, so an
      // empty tree shows that it was taken back.
      EXPECT_TRUE(tree(d.dir).empty()) << c.what;
    } else {
      ASSERT_FALSE(err) << c.what << ": " << err->message();
      EXPECT_EQ(tree(d.dir), c.wantTree) << c.what;
    }
  }
  // The same entry twice is one name, not a duplicate.
  Dest d;
  // Both names clean to the same path, so checkName lets the second entry pass and it overwrites
  // the first.
  EXPECT_FALSE(extractTarGz(makeTarGz({ok, {"./ok.txt", TarType::File, "again"}}), d.dir));
  EXPECT_EQ(read(d.dir + "/ok.txt"), "again");
}

// A plan id and a commit each name one directory, which the system must be able to hold.
TEST(CheckNames, OneDirectoryEachThatTheSystemCanHold) {
  const bool windowsNames = platform::nameProblem("aux").has_value();
  // A case whose refused is windowsNames holds a name that only the Windows rules forbid; the
  // others have the same answer on every system. An empty commit is accepted, an empty plan id is
  // not.
  struct Case {
    std::string planId, commit;
    bool refused;
  } cases[] = {
      {"plan-1", "0a1b2c", false},
      {"plan-1", "", false},
      {"", "0a1b2c", true},
      {".", "0a1b2c", true},
      {"a/b", "0a1b2c", true},
      {"plan-1", "a:b", true},
      {"aux", "0a1b2c", windowsNames},
      {"plan-1", "NUL.v2", windowsNames},
      {"plan.", "0a1b2c", windowsNames},
  };
  for (const auto& c : cases) {
    auto err = checkNames(c.planId, c.commit);
    EXPECT_EQ(err.has_value(), c.refused) << c.planId << "@" << c.commit;
    if (err) {
      EXPECT_EQ(err->message(), "archive \"" + c.planId + "\"@\"" + c.commit +
                                    "\": plan id and commit must each name one directory below "
                                    "plans");
    }
  }
}

TEST(ExtractTarGz, ALinkSkippedIsNotFollowedByLaterEntries) {
  Dest d;
  vorna::testing::TempDir outside;
  auto err = extractTarGz(
      makeTarGz({{"evil", TarType::Symlink, outside.path()}, {"evil/x", TarType::File, "inside"}}),
      d.dir);
  ASSERT_FALSE(err) << err->message();
  // The link is never made, so "evil/x" creates an ordinary directory called "evil". The slash
  // after it matters: tree gives a link none.
  EXPECT_EQ(tree(d.dir), (Names{"evil/", "evil/x"}));
  EXPECT_TRUE(tree(outside.path()).empty());
}

TEST(ExtractTarGz, RefusesToWriteThroughALinkAlreadyInTheDestination) {
  vorna::testing::TempDir outside;
  // The two names reach different checks. For "dir/x" the link is a parent of the file, which
  // makeDirs refuses; for "file" it is the target itself, which writeFile refuses.
  for (std::string name : {"dir/x", "file"}) {
    Dest d;
    // The first element of the name: "dir" for "dir/x". "file" has no slash, so find returns npos
    // and substr takes the whole name.
    const std::string link = d.dir + "/" + name.substr(0, name.find('/'));
    const std::string made = vorna::testing::linkDirectory(outside.path(), link);
    // linkDirectory returns an empty string on success and otherwise the reason. GTEST_SKIP leaves
    // the whole test, not just this round of the loop.
    if (!made.empty()) GTEST_SKIP() << "no symbolic links here: " << made;
    // Wine makes the link but shows it as no file at all, without the reparse-point attribute
    // that Windows gives it.
    if (!platform::isLink(link)) GTEST_SKIP() << "a link made here is not seen as one";
    auto err = extractTarGz(makeTarGz({{name, TarType::File, "planted"}}), d.dir);
    ASSERT_TRUE(err) << name;
    // Only these words are compared, because the message also holds a temporary path and begins
    // with "mkdir" in one case and "open" in the other.
    EXPECT_NE(err->message().find("symbolic link"), std::string::npos) << err->message();
    EXPECT_TRUE(tree(outside.path()).empty()) << name;
  }
}

// Both limits: the largest archive passes, one more fails, and a failure takes back what the
// call wrote (directories included) but leaves what was there before.
TEST(ExtractTarGz, LimitsFilesAndSizesAndRemovesWhatAFailureWrote) {
  auto files = [](int n) {
    std::vector<TarEntry> entries{{"d", TarType::Dir}};
    for (int i = 0; i < n; ++i) entries.push_back({"d/f" + std::to_string(i), TarType::File, "x"});
    return entries;
  };
  // "d" and n - 1 directories listed in it.
  auto dirs = [](int n) {
    std::vector<TarEntry> entries{{"d", TarType::Dir}};
    for (int i = 1; i < n; ++i) entries.push_back({"d/s" + std::to_string(i), TarType::Dir});
    return entries;
  };
  // One file under n directories that only its name makes.
  auto nested = [](int n) {
    std::string name;
    for (int i = 0; i < n; ++i) name += "n/";
    return std::vector<TarEntry>{{name + "f", TarType::File, "x"}};
  };
  // 64 files whose names make 252 directories and then `last` more.
  auto parents = [](int last) {
    std::vector<TarEntry> entries;
    // 63 files with four parents each make the 252 directories. With last = 4 the final file adds
    // "z/z/z/z" and reaches 256, the limit; with 5 it goes one past it.
    for (int i = 0; i < 63; ++i)
      entries.push_back({"f" + std::to_string(i) + "/a/b/c/x", TarType::File, "x"});
    std::string name = "z/";
    // Starts at 1 because name already holds the first "z/".
    for (int i = 1; i < last; ++i) name += "z/";
    entries.push_back({name + "x", TarType::File, "x"});
    return entries;
  };
  // 4194300 + 4 is exactly kMaxArchiveBytes and 4194300 + 5 is one more. Neither file is over the
  // limit alone, so the sum must be what counts.
  auto sized = [](std::int64_t last) {
    return std::vector<TarEntry>{{"a/one", TarType::File, "", 4194300},
                                 {"b/two", TarType::File, "", last}};
  };
  struct Case {
    std::string what;
    std::vector<TarEntry> entries;
    std::string wantErr;
    // Read only when the case succeeds. 64 files give 64 + "d" + keep.txt = 66; the 256 parents
    // with their 64 files give 256 + 64 + 1 = 321.
    std::size_t wantEntries;  // keep.txt included
  } cases[] = {
      {"64 files", files(64), "", 66},
      {"65 files", files(65), "too many files", 1},
      {"4194304 bytes", sized(4), "", 5},
      {"4194305 bytes", sized(5), "archive too large", 1},
      {"256 directories", dirs(256), "", 257},
      {"300 directories", dirs(300), "too many directories", 1},
      {"files in 256 directories they make", parents(4), "", 321},
      {"files in 257 directories they make", parents(5), "too many directories", 1},
      {"a file 300 directories deep", nested(300), "too many directories", 1},
  };
  for (const auto& c : cases) {
    Dest d;
    // Does not count towards the limits, which cover what one call unpacks: 64 files still fit
    // beside it.
    testing::writeText(d.dir + "/keep.txt", "before");
    auto err = extractTarGz(makeTarGz(c.entries), d.dir);
    if (c.wantErr.empty()) {
      ASSERT_FALSE(err) << c.what << ": " << err->message();
      EXPECT_EQ(tree(d.dir).size(), c.wantEntries) << c.what;
      continue;
    }
    ASSERT_TRUE(err) << c.what;
    EXPECT_EQ(err->message(), c.wantErr) << c.what;
    EXPECT_EQ(tree(d.dir), Names{"keep.txt"}) << c.what;
    EXPECT_EQ(read(d.dir + "/keep.txt"), "before");
  }
}

// Skipping an entry still inflates its data: skipped entries are bounded too, far above what a
// plan needs.
TEST(ExtractTarGz, BoundsTheDataOfSkippedEntries) {
  // 8 MiB is already more than kMaxArchiveBytes but passes, since skipped entries do not count
  // there. An entry of kMaxArchiveStream bytes leaves no room for its own header, so it fails
  // before "later" is reached.
  for (std::int64_t skipped : {std::int64_t{8} << 20, kMaxArchiveStream}) {
    Dest d;
    auto err = extractTarGz(
        makeTarGz({{"../skipped", TarType::File, "", skipped}, {"later", TarType::File, "x"}}),
        d.dir);
    if (skipped < kMaxArchiveStream) {
      ASSERT_FALSE(err) << err->message();
      EXPECT_EQ(tree(d.dir), Names{"later"});
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->message(), "archive too large");
      EXPECT_TRUE(tree(d.dir).empty());
    }
  }
}

TEST(ExtractTarGz, RefusesWhatIsNotAGzipTarArchive) {
  const std::string good =
      makeTarGz({{"a/f", TarType::File, std::string(100000, 'q')}, {"b", TarType::File, "more"}});
  struct Case {
    std::string what;
    // The first three cases fail on the leading bytes, before a reader exists. The plain tar
    // matters most there, because the reader alone would accept it.
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"text", "not an archive at all"},
      {"tar without gzip", testing::makeTar({{"f", TarType::File, "x"}}, false)},
      {"gzip without tar", testing::gzipBytes(std::string(2000, 'g'))},
      {"gzip cut short", good.substr(0, good.size() / 2)},
      {"gzip header only", good.substr(0, 10)},
  };
  for (const auto& c : cases) {
    Dest d;
    auto err = extractTarGz(c.data, d.dir);
    ASSERT_TRUE(err) << c.what;
    EXPECT_TRUE(err->message().starts_with("archive: ")) << c.what << ": " << err->message();
    // The reader's own text is cut to an excerpt of 200, which keeps the message short whatever
    // the archive holds.
    EXPECT_LT(err->message().size(), 300u) << c.what;
    // The archive cut in half may fail after "a/f" has been started, and then the directory and
    // the partial file have to be removed again.
    EXPECT_TRUE(tree(d.dir).empty()) << c.what;
  }
}

}  // namespace
}  // namespace vorna::plan
