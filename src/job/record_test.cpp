#include "job/record.h"

#include <gtest/gtest.h>

#include <string>

namespace vorna::agent {
namespace {

// What a start-up reads back from a running record: the execution is always the one the file
// name gives, and a process tree only from fields of the right type.
TEST(RunningRecordRead, ExecutionFromTheFileNameAndTreeFromWellTypedFields) {
  struct Case {
    std::string bytes;
    platform::ProcessTree tree;
    std::string startedAt;
  } cases[] = {
      {R"({"executionId":"exec-1","startedAt":"2026-01-02T03:00:00Z","step":"s2",)"
       R"("processGroup":4242,"leaderStart":123456789,"boot":"b-1"})",
       {.group = 4242, .leaderStart = 123456789, .boot = "b-1"},
       "2026-01-02T03:00:00Z"},
      // Torn mid-write: nothing but the file name is left.
      {R"({"executionId":"other","processGro)", {}, ""},
      // Altered: another execution named inside, fields of the wrong types.
      {R"({"executionId":"other","processGroup":"4242","leaderStart":1.5,"boot":7})", {}, ""},
      {"[1,2]", {}, ""},
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    const LeftoverJob left = readRecord(c.bytes, "exec-1");
    EXPECT_EQ(left.tree.group, c.tree.group);
    EXPECT_EQ(left.tree.leaderStart, c.tree.leaderStart);
    EXPECT_EQ(left.tree.boot, c.tree.boot);
    const auto result = interruptedResult(left.record, "2026-01-02T04:00:00Z");
    EXPECT_EQ(result["executionId"], "exec-1");
    EXPECT_EQ(result["status"], "failed");
    ASSERT_EQ(result["steps"].size(), 1u);
    const std::string output = result["steps"][0]["output"];
    EXPECT_NE(output.find(c.startedAt.empty() ? "at an unknown time" : c.startedAt),
              std::string::npos)
        << output;
  }
}

}  // namespace
}  // namespace vorna::agent
