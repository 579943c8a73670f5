// What only POSIX has when the binary is installed: its mode and its directories' modes, a
// running binary's file kept whole for its readers, and a target the owner cannot write; and a
// service directory under a folder others may write.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/fs.h"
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

// Whoever may write the folder above the service's directory could swap that directory: install
// refuses before it copies or registers anything.
TEST(InstallerPosix, ServiceDirectoryUnderAnOpenFolderIsRefused) {
  testing::TempDir tmp;
  Ops ops;
  ops.lookPath = [](std::string_view name) -> base::Result<std::string> {
    return std::string(name);
  };
  bool ran = false;
  ops.runCommand = [&](std::string_view, const std::vector<std::string>&, base::Duration) {
    ran = true;
    return base::MaybeError();
  };
  const std::string open = tmp / "ProgramData/vorna";
  ASSERT_FALSE(platform::mkdirAll(open));
  std::filesystem::permissions(open, std::filesystem::perms::all);
  testing::writeText(tmp / "agent.json", R"({"token":"t"})");
  std::filesystem::permissions(tmp / "agent.json", std::filesystem::perms::owner_read);
  const Spec spec{.Name = "svc",
                  .Source = tmp / "agent.json",
                  .ConfigSource = tmp / "agent.json",
                  .ConfigPath = open + "/svc/agent.json"};
  const auto res = Install({.BinDir = tmp / "bin"}, spec, ops);
  ASSERT_TRUE(res.err);
  EXPECT_TRUE(res.err->message().starts_with("service directory: " + open)) << res.err->message();
  EXPECT_FALSE(ran);
  EXPECT_FALSE(std::filesystem::exists(open + "/svc/agent.json"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "bin"));
}

}  // namespace
}  // namespace vorna::service
