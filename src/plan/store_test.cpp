/*
 * Takes one plan and commit through placeTree four times in the same working directory: a first
 * unpack, a reuse, a replacement after an edit and a call that names another digest. Each call
 * after the first meets the tree and manifest left by the one before, so their order matters. The
 * outcome is read from reused and notReused.
 */
#include "plan/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "support/files.h"
#include "support/tar_builder.h"
#include "support/temp_env.h"

namespace vorna::plan {
namespace {

namespace fs = std::filesystem;
using testing::TarType;

// The cache on every system: a tree holds what its archive held, its manifest lies outside it,
// and a tree that changed is unpacked afresh, saying why.
TEST(PlaceTree, ACachedTreeIsReusedOnlyAsItsManifestListsIt) {
  testing::TempDir tmp;
  // Not created here: placeTree runs preparePlan, which makes it and the levels below.
  const std::string work = tmp / "work";
  const std::string archive = testing::makeTarGz(
      {{"vorna.yaml", TarType::File, "steps: []\n"}, {"bin/fix.sh", TarType::File, "echo fix\n"}});
  const std::string digest = platform::sha256Hex(archive).value_or("");
  auto first = placeTree(work, "plan-1", "c1", archive, digest);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_FALSE(first->reused);
  EXPECT_EQ(first->dir, treeDir(work, "plan-1", "c1"));
  auto files = listTree(first->dir);
  // Directory iteration has no fixed order.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{platform::joinPath("bin", "fix.sh"), "vorna.yaml"}));
  const std::string manifest = manifestFile(work, "plan-1", "c1");
  EXPECT_EQ(manifest, platform::joinPath(
                          platform::joinPath(platform::joinPath(work, "plan-manifests"), "plan-1"),
                          "c1.manifest"));
  EXPECT_TRUE(platform::isOwnerOnly(manifest));

  auto again = placeTree(work, "plan-1", "c1", archive, digest);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->reused);
  EXPECT_EQ(again->notReused, "");

  const std::string script = platform::joinPath(first->dir, platform::joinPath("bin", "fix.sh"));
  // The script grows from 9 bytes to 21, while the manifest still lists 9.
  testing::writeText(script, "echo fix\necho edited\n");
  auto edited = placeTree(work, "plan-1", "c1", archive, digest);
  ASSERT_TRUE(edited) << edited.error().message();
  EXPECT_FALSE(edited->reused);
  EXPECT_EQ(edited->notReused,
            first->dir + ": " + platform::joinPath("bin", "fix.sh") + " differs from the manifest");
  // The whole tree was removed and unpacked again with a new manifest, so the next call starts
  // from an intact tree.
  EXPECT_EQ(testing::readText(script), "echo fix\n");

  // Another digest named: the tree is not the one asked for, however intact.
  auto other = placeTree(work, "plan-1", "c1", archive, std::string(64, 'e'));
  // placeTree uses the digest only to judge the cached tree; comparing it with the archive is left
  // to checkDigest, so this call still succeeds.
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(other->notReused,
            first->dir + ": unpacked from another archive (SHA-256 " + digest + ")");
}

}  // namespace
}  // namespace vorna::plan
