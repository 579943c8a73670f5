#include "mw/lists.h"

#include <gtest/gtest.h>

namespace vorna::mw {
namespace {

TEST(ListDecode, RowsAndRecords) {
  struct Case {
    const char* body;
    std::size_t rows;   // when the body decodes
    const char* error;  // "" when it decodes
  } cases[] = {
      {"null", 0, ""},
      {"[]", 0, ""},
      {R"([{"id":"e1","planId":"p","host":"web-01","status":"enqueued","extra":[1]},null])", 2, ""},
      {R"({"id":"e1"})", 0, "json: cannot unmarshal object into a list"},
      {R"([{"id":"e1"},"e2"])", 0, "json: cannot unmarshal string into a row"},
  };
  for (const auto& c : cases) {
    auto rows = decodeList(c.body);
    if (*c.error != '\0') {
      ASSERT_FALSE(rows) << c.body;
      EXPECT_EQ(rows.error().message(), c.error) << c.body;
      continue;
    }
    ASSERT_TRUE(rows) << c.body << ": " << rows.error().message();
    EXPECT_EQ(rows->size(), c.rows) << c.body;
  }

  auto rows = decodeList(cases[2].body);
  auto pending = decodePending(*rows);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 2u);
  EXPECT_EQ((*pending)[0].ID, "e1");
  EXPECT_EQ((*pending)[0].PlanID, "p");
  EXPECT_EQ((*pending)[0].Host, "web-01");
  EXPECT_EQ((*pending)[0].Status, "enqueued");
  EXPECT_EQ((*pending)[1].ID, "");  // a null row is a record without fields
}

TEST(ListDecode, AFieldOfTheWrongTypeFailsTheList) {
  auto rows = decodeList(R"([{"id":"e1"},{"id":"e2","host":7}])");
  ASSERT_TRUE(rows);
  auto pending = decodePending(*rows);
  ASSERT_FALSE(pending);
  EXPECT_NE(pending.error().message().find("\"host\""), std::string::npos)
      << pending.error().message();
  auto agents = decodeAgents(*decodeList(R"([{"id":"a1","hostname":["web-01"]}])"));
  ASSERT_FALSE(agents);
  EXPECT_NE(agents.error().message().find("\"hostname\""), std::string::npos)
      << agents.error().message();
}

}  // namespace
}  // namespace vorna::mw
