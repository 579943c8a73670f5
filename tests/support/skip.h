// Test support: leaving out, with the reason in the output, what a system cannot run.
#pragma once

#include <gtest/gtest.h>

#include "platform/host.h"

// Skips the rest of a test on the Windows build: for tests of POSIX forms (paths written with
// "/", modes, POSIX programs) that have Windows twins elsewhere or no meaning there.
#define VORNA_SKIP_ON_WINDOWS(why)                  \
  do {                                              \
    if (::vorna::platform::hostOS() == "windows") { \
      GTEST_SKIP() << "on Windows: " << why;        \
    }                                               \
  } while (0)
