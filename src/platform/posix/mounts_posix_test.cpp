/*
 * Runs disksFromMountTable on a handwritten table, so the filtering does not depend on what the
 * host has mounted. The sizes are still real, taken from the file system that holds the temporary
 * directory.
 */
#include "platform/posix/mounts.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/files.h"
#include "support/temp_env.h"

namespace vorna::platform::posix {
namespace {

TEST(PosixMounts, KeepsBlockDeviceDirectoriesOnce) {
  testing::TempDir dir;
  // These directories exist so that snap and mem can be dropped only for their type or device, not
  // for a failed stat.
  std::filesystem::create_directories(dir / "with space");
  std::filesystem::create_directories(dir / "snap");
  std::filesystem::create_directories(dir / "mem");
  testing::writeText(dir / "file", "x");
  const std::string& d = dir.path();
  // Only the first "with space" line survives; its repeat, the plain file, the missing path and
  // the two-field line each meet a different check.
  testing::writeText(dir / "mounts",
                     "proc /proc proc rw 0 0\n"
                     "/dev/vdz " +
                         d +
                         "/with\\040space ext4 rw 0 0\n"
                         "/dev/vdz " +
                         d +
                         "/with\\040space ext4 rw 0 0\n"
                         "/dev/loop3 " +
                         d +
                         "/snap squashfs ro 0 0\n"
                         "tmpfs " +
                         d +
                         "/mem tmpfs rw 0 0\n"
                         "/dev/vdz " +
                         d +
                         "/file ext4 rw 0 0\n"
                         "/dev/vdz " +
                         d +
                         "/missing ext4 rw 0 0\n"
                         "short line\n");
  auto disks = disksFromMountTable(dir / "mounts");
  ASSERT_EQ(disks.size(), 1u);
  EXPECT_EQ(disks[0].mount, d + "/with space");
  EXPECT_GT(disks[0].totalBytes, 0u);
  // Not an equality, since reserved blocks count as neither used nor available.
  EXPECT_LE(disks[0].usedBytes + disks[0].availableBytes, disks[0].totalBytes);
  EXPECT_TRUE(disksFromMountTable(dir / "no-such-table").empty());
}

}  // namespace
}  // namespace vorna::platform::posix
