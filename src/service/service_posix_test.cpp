// What only POSIX has when the binary is installed: its mode and its directories' modes, a
// running binary's file kept whole for its readers, and a target the owner cannot write.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "service/service.h"
#include "support/files.h"
#include "support/temp_env.h"

namespace vorna::service {
namespace {

TEST(InstallerPosix, InstallBinaryKeepsModesAndReaders) {
  testing::TempDir tmp;
  Ops ops;
  ops.lookPath = [](std::string_view) -> base::Result<std::string> {
    return base::fail("no restorecon here");
  };
  const std::string src = tmp / "build/vorna-agent";
  const std::string dst = tmp / "new dir/sub/vorna-agent.exe";
  std::filesystem::create_directories(tmp / "build");
  testing::writeText(src, "v1");
  ASSERT_FALSE(installBinary(src, dst, ops));
  EXPECT_EQ(testing::fileMode(dst), 0755u);
  EXPECT_EQ(testing::fileMode(tmp / "new dir"), 0755u);
  EXPECT_EQ(testing::fileMode(tmp / "new dir/sub"), 0755u);

  // A reader of the old binary (a running service) keeps it whole; a target its owner may only
  // read is replaced all the same.
  std::ifstream running(dst, std::ios::binary);
  testing::writeText(src, "version 2");
  std::filesystem::permissions(dst, std::filesystem::perms::owner_read);
  ASSERT_FALSE(installBinary(src, dst, ops));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(running), {}), "v1");
  EXPECT_EQ(testing::readText(dst), "version 2");
  EXPECT_EQ(testing::fileMode(dst), 0755u);
}

}  // namespace
}  // namespace vorna::service
