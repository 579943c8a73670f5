#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orchestrator/orchestrator.h"

namespace vorna::orchestrator {
namespace {

using Docs = std::vector<std::string>;

Docs scanned(std::string_view output) {
  Outcome out;
  scanEvents(output, out);
  Docs docs;
  for (const auto& e : out.events) docs.push_back(base::encodeJson(eventJson(e)));
  return docs;
}

// An event line of exactly n bytes.
std::string lineOf(std::size_t n, std::string_view type) {
  std::string head = R"({"type":")" + std::string(type) + R"(","pad":")";
  return head + std::string(n - head.size() - 2, 'p') + "\"}";
}

TEST(OrchestratorScanEvents, ReadsEventLinesAndSkipsTheRest) {
  struct Case {
    std::string what;
    std::string output;
    Docs want;
  } cases[] = {
      {"events among other lines",
       "{\"type\":\"check\",\"name\":\"disk\",\"result\":{\"ok\":true}}\n"
       "   {\"type\":\"note\"}\n{\"name\":\"x\"}\n{bad json\nx {\"type\":\"y\"}\nplain text\n",
       {R"({"type":"check","name":"disk","result":{"ok":true}})", R"({"type":"note"})"}},
      {"carriage returns and a last line without a line feed",
       "{\"type\":\"a\"}\r\n\r\n{\"type\":\"b\"}",
       {R"({"type":"a"})", R"({"type":"b"})"}},
      {"white space of any kind around the line",
       "\t\xC2\xA0{\"type\":\"sp\"} \r\n",
       {R"({"type":"sp"})"}},
      {"keys in any case",
       R"({"TYPE":"t","Phase":"p","nAmE":"n","Result":[1,"two"]})",
       {R"({"type":"t","phase":"p","name":"n","result":[1,"two"]})"}},
      {"the later of two keys differing in case",
       R"({"type":"first","Type":"second"})",
       {R"({"type":"second"})"}},
      {"unknown keys",
       R"({"type":"t","extra":{"deep":[1]},"phase":"verify"})",
       {R"({"type":"t","phase":"verify"})"}},
      {"null text and null result",
       R"({"type":"t","name":null,"result":null})",
       {R"({"type":"t"})"}},
      {"result of any kind",
       "{\"type\":\"result\",\"result\":\"remediated\"}\n{\"type\":\"n\","
       "\"result\":0}\n{\"type\":\"f\",\"result\":false}",
       {R"({"type":"result","result":"remediated"})", R"({"type":"n","result":0})",
        R"({"type":"f","result":false})"}},
      {"a number where text belongs",
       "{\"type\":\"t\",\"name\":5}\n{\"type\":7}\n"
       "{\"type\":\"t\",\"phase\":[]}",
       {}},
      {"no type or an empty one", "{}\n{\"type\":\"\"}\n{\"type\":null}", {}},
      {"more than one value, or not an object",
       "{\"type\":\"a\"} x\n{\"type\":\"a\"}{\"type\":\"b\"}\n[{\"type\":\"a\"}]\n{\"type\"",
       {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scanned(c.output), c.want) << c.what;
  }
}

// The limit counts the bytes before the line feed, a carriage return included.
TEST(OrchestratorScanEvents, ALineLongerThanTheLimitEndsTheScan) {
  const std::string next = "\n{\"type\":\"next\"}";
  EXPECT_EQ(scanned(lineOf(65535, "fits") + next),
            (Docs{R"({"type":"fits"})", R"({"type":"next"})"}));
  EXPECT_EQ(scanned(lineOf(65534, "fits") + "\r" + next),
            (Docs{R"({"type":"fits"})", R"({"type":"next"})"}));
  EXPECT_EQ(scanned("{\"type\":\"before\"}\n" + lineOf(65536, "long") + next),
            Docs{R"({"type":"before"})"});
  EXPECT_EQ(scanned(lineOf(65535, "long") + "\r" + next), Docs{});
}

TEST(OrchestratorScanEvents, AppendsAfterTheEventsAlreadyThere) {
  Outcome out;
  out.events.push_back(Event{.Type = "phase_started", .Phase = "precheck"});
  scanEvents("{\"type\":\"a\"}\n", out);
  ASSERT_EQ(out.events.size(), 2u);
  EXPECT_EQ(out.events[0].Type, "phase_started");
  EXPECT_EQ(out.events[1].Type, "a");
}

TEST(OrchestratorJson, WritesKeysInOrderAndLeavesOutEmptyEventFields) {
  EXPECT_EQ(base::encodeJson(eventJson(Event{.Type = "phase_started", .Phase = "diagnose"})),
            R"({"type":"phase_started","phase":"diagnose"})");
  EXPECT_EQ(base::encodeJson(eventJson(Event{.Type = "t", .Result = base::Json(nullptr)})),
            R"({"type":"t"})");
  EXPECT_EQ(
      base::encodeJson(eventJson(Event{
          .Type = "t", .Phase = "verify", .Name = "disk", .Result = base::Json{{"ok", true}}})),
      R"({"type":"t","phase":"verify","name":"disk","result":{"ok":true}})");
}

}  // namespace
}  // namespace vorna::orchestrator
