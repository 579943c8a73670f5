// What only POSIX has: a program in a directory other users can write, judged by its modes and
// owner.
#include <gtest/gtest.h>

#include <filesystem>

#include "exec/exec.h"
#include "support/files.h"
#include "support/other_user.h"
#include "support/temp_env.h"

namespace vorna::exec {
namespace {

using namespace std::chrono_literals;
using base::Context;

// "./check.sh" in a directory anyone can write runs only when the file is trusted; in the
// agent's own directory it runs as it is.
TEST(ExecRun, RelativeProgramsFromASharedDirectoryMustBeTrusted) {
  using std::filesystem::perms;
  testing::TempDir tmp;
  const std::string shared = tmp / "shared", own = tmp / "own";
  for (const auto& d : {shared, own}) std::filesystem::create_directory(d);
  std::filesystem::permissions(shared, perms::all | perms::sticky_bit);
  auto plant = [](const std::string& path) {
    testing::writeText(path, "#!/bin/sh\necho ran\n");
    testing::makeExecutable(path);
  };
  plant(shared + "/mine.sh");
  plant(shared + "/open.sh");
  std::filesystem::permissions(shared + "/open.sh", perms::others_write,
                               std::filesystem::perm_options::add);
  plant(own + "/open.sh");
  std::filesystem::permissions(own + "/open.sh", perms::others_write,
                               std::filesystem::perm_options::add);
  auto run = [](const std::string& dir, const std::string& program) {
    return exec::Run(Context::background(),
                     {.id = "s", .dir = dir, .program = program, .timeout = 30s});
  };
  EXPECT_EQ(run(shared, "./mine.sh").Output, "ran\n");
  EXPECT_EQ(run(own, "./open.sh").Output, "ran\n");
  auto refused = run(shared, "./open.sh");
  EXPECT_EQ(refused.ExitCode, -1);
  EXPECT_EQ(refused.Output, "not run: ./open.sh is in a directory other users can write (" +
                                shared + ": writable by other users (mode 1777); fix: chmod go-w " +
                                shared + "), and " + shared +
                                "/open.sh: writable by other users (mode 0757); fix: chmod go-w " +
                                shared + "/open.sh\n");
  if (testing::canGiveAway()) {
    plant(shared + "/check.sh");
    ASSERT_TRUE(testing::giveToOtherUser(shared + "/check.sh"));
    auto planted = run(shared, "./check.sh");
    EXPECT_EQ(planted.ExitCode, -1);
    EXPECT_NE(planted.Output.find("check.sh: owned by uid 65534"), std::string::npos)
        << planted.Output;
  }
}

}  // namespace
}  // namespace vorna::exec
