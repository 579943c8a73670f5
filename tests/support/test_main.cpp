// The test executable's entry: the child program when started as one (see child_program.h),
// before GoogleTest sees the arguments; the tests otherwise.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/child_program.h"

int main(int argc, char** argv) {
  // As UTF-8 on every system, as the program itself takes them.
  vorna::testing::runChildIfAsked(vorna::platform::programArguments(argc, argv));
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
