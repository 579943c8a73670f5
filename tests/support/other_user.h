// Files that belong to another local user, for the checks that must not trust them. Giving a file
// away needs root (as the tests run in CI); elsewhere the tests that need it skip.
#pragma once

#include <unistd.h>

#include <string>

namespace vorna::testing {

// The user that owns planted files: "nobody" on the systems we test on.
inline constexpr uid_t kOtherUser = 65534;

inline bool canGiveAway() {
  return ::geteuid() == 0;
}

// Makes path (a link itself, not its target) belong to kOtherUser.
inline bool giveToOtherUser(const std::string& path) {
  return ::lchown(path.c_str(), kOtherUser, kOtherUser) == 0;
}

}  // namespace vorna::testing

#define VORNA_SKIP_UNLESS_ROOT()                                                          \
  do {                                                                                    \
    if (!::vorna::testing::canGiveAway()) GTEST_SKIP() << "needs root to plant files of " \
                                                          "another user";                 \
  } while (0)
