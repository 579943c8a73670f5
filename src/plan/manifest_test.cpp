/*
 * Writes small trees to a temporary directory, describes them and sends the result through
 * encodeManifest and parseManifest, then changes the tree and checks which difference
 * treeDifference names. The refusals start from text instead: documents are put together by hand,
 * and parseManifest must answer with the message of the rule that was broken. Limits are passed by
 * exactly one, counted from the headers' constants, so the tests follow when those change.
 */
#include "plan/manifest.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "plan/archive.h"
#include "platform/platform.h"
#include "support/files.h"
#include "support/temp_env.h"

namespace vorna::plan {
namespace {

namespace fs = std::filesystem;

const std::string kA(64, 'a'), kB(64, 'b');

TEST(Manifest, ATreeDescribedReadsBackAndComparesEqual) {
  testing::TempDir tmp;
  fs::create_directories(platform::fsPath(tmp / "t/bin/deep"));
  testing::writeText(tmp / "t/vorna.yaml", "steps: []\n");
  testing::writeText(tmp / "t/bin/run.sh", "");
  auto m = describeTree(tmp / "t");
  ASSERT_TRUE(m) << m.error().message();
  const std::string bin = "bin", deep = platform::joinPath("bin", "deep"),
                    script = platform::joinPath("bin", "run.sh");
  EXPECT_EQ(m->dirs, (std::vector<std::string>{bin, deep}));
  ASSERT_EQ(m->files.size(), 2u);
  // Written second but listed first, as bin sorts before vorna.yaml. The digest is the SHA-256 of
  // empty input.
  EXPECT_EQ(m->files[0], (ManifestFile{.path = script,
                                       .size = 0,
                                       .sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca"
                                                 "495991b7852b855"}));
  EXPECT_EQ(m->files[1].path, "vorna.yaml");
  // The text has 9 characters and a newline, so a write that turned the newline into two bytes
  // would show here.
  EXPECT_EQ(m->files[1].size, 10);
  // describeTree leaves this digest empty, and parseManifest takes only 64 lower-case hex digits,
  // so without it the document would not read back.
  m->archiveSha256 = kA;
  auto back = parseManifest(encodeManifest(*m));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, *m);
  EXPECT_EQ(treeDifference(*back, *m), std::nullopt);

  testing::writeText(tmp / "t/vorna.yaml", "steps: [x]\n");
  auto changed = describeTree(tmp / "t");
  ASSERT_TRUE(changed);
  EXPECT_EQ(treeDifference(*m, *changed), "vorna.yaml differs from the manifest");
  // The tree now differs in two ways, and the file is still the one to be named, ahead of the
  // directory.
  fs::remove(platform::fsPath(tmp / "t/bin/deep"));
  changed = describeTree(tmp / "t");
  ASSERT_TRUE(changed);
  EXPECT_EQ(treeDifference(*m, *changed), "vorna.yaml differs from the manifest");
  // With the old file list put back, the removed directory is the only difference left.
  changed->files = m->files;
  EXPECT_EQ(treeDifference(*m, *changed), "directory " + deep + " is missing");
}

TEST(Manifest, ATreeBeyondTheArchiveLimitsIsNotDescribed) {
  testing::TempDir tmp;
  fs::create_directory(platform::fsPath(tmp / "t"));
  // The <= writes one file more than the limit.
  for (int i = 0; i <= kMaxArchiveFiles; ++i) {
    testing::writeText(tmp / ("t/" + std::to_string(i)), "x");
  }
  auto m = describeTree(tmp / "t");
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().message().find(": more files than an archive unpacks"), std::string::npos)
      << m.error().message();
}

// Only what encodeManifest writes is read back.
TEST(Manifest, AnythingElseIsRefused) {
  // The arguments are pasted in as raw JSON. An empty digest selects a valid one, so it cannot
  // stand for an empty digest in the document.
  auto doc = [](std::string files, std::string dirs = "[]", std::string digest = "") {
    return R"({"version":1,"archiveSha256":")" + (digest.empty() ? std::string(64, 'a') : digest) +
           R"(","dirs":)" + dirs + R"(,"files":)" + files + "}";
  };
  auto file = [](std::string path, std::string size = "1", std::string sha = "") {
    return R"({"path":")" + path + R"(","size":)" + size + R"(,"sha256":")" +
           (sha.empty() ? std::string(64, 'b') : sha) + R"("})";
  };
  // The helpers' own output must pass first, or the refusals below could come from a mistake in
  // the helpers.
  ASSERT_TRUE(parseManifest(doc("[" + file("a") + "," + file("b/c") + "]", R"(["b"])")));
  // why is the start of the message after "manifest: "; left empty, it accepts whatever the JSON
  // parser reports. In the case beyond the size limit, the first file uses up kMaxArchiveBytes and
  // the second adds its default of 1.
  struct Case {
    std::string name, text, why;
  } cases[] = {
      {"not JSON", "{", ""},
      {"a list", "[]", "not an object"},
      {"another version", R"({"version":2,"archiveSha256":"","dirs":[],"files":[]})",
       "unknown version"},
      {"a key missing", R"({"version":1,"dirs":[],"files":[]})", "no \"archiveSha256\""},
      {"a key more", doc("[]").insert(1, R"("x":1,)"), "unknown keys"},
      {"digest in capitals", doc("[]", "[]", std::string(64, 'A')),
       "archiveSha256 is not a SHA-256"},
      {"digest short", doc("[]", "[]", "abc"), "archiveSha256 is not a SHA-256"},
      {"a climb", doc("[" + file("a/../b") + "]"), "a file's path is not one in a tree"},
      {"a climb with backslashes", doc("[" + file(R"(..\\b)") + "]"),
       "a file's path is not one in a tree"},
      {"absolute", doc("[" + file("/etc/passwd") + "]"), "a file's path is not one in a tree"},
      {"empty path", doc("[" + file("") + "]"), "a file's path is not one in a tree"},
      {"NUL", doc("[" + file(R"(a\u0000b)") + "]"), "a file's path is not one in a tree"},
      {"out of order", doc("[" + file("b") + "," + file("a") + "]"), "files out of order"},
      {"twice", doc("[" + file("a") + "," + file("a") + "]"), "files out of order"},
      {"directories twice", doc("[]", R"(["a","a"])"), "directories out of order"},
      {"negative size", doc("[" + file("a", "-1") + "]"), "sizes beyond what an archive unpacks"},
      {"fractional size", doc("[" + file("a", "1.5") + "]"),
       "sizes beyond what an archive unpacks"},
      {"sizes beyond the limit",
       doc("[" + file("a", std::to_string(kMaxArchiveBytes)) + "," + file("b") + "]"),
       "sizes beyond what an archive unpacks"},
      {"file hash in capitals", doc("[" + file("a", "1", std::string(64, 'B')) + "]"),
       "a file's sha256 is not a SHA-256"},
      {"a file of another type", doc(R"(["a"])"), "a file is not an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = parseManifest(c.text);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().message().starts_with("manifest: " + c.why)) << m.error().message();
  }
  std::string many = "[";
  for (int i = 0; i <= kMaxArchiveFiles; ++i) {
    // Counting from 1000 keeps the numbers four digits wide up to i = 8999, so the paths ascend as
    // text too; counted from 0, a10 would sort before a2 and the order could be refused instead of
    // the count.
    many += (i ? "," : "") + file(std::string(1, 'a') + std::to_string(1000 + i));
  }
  EXPECT_EQ(parseManifest(doc(many + "]")).error().message(),
            "manifest: more files than an archive unpacks");
  // Spaces alone are not JSON either, so this message shows that the length is checked before
  // parsing.
  EXPECT_EQ(parseManifest(std::string(kMaxManifest + 1, ' ')).error().message(),
            "manifest: larger than " + std::to_string(kMaxManifest) + " bytes");
}

}  // namespace
}  // namespace vorna::plan
