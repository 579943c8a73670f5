#include "base/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

namespace vorna::base {
namespace {

// ThreadSanitizer makes every memory access many times slower, and races are not what the
// hostile documents look for: there they are a quarter of the size, still far past what a
// quadratic decoder gets through in the test's time.
#if defined(__SANITIZE_THREAD__)
constexpr std::size_t kShrink = 4;
#else
constexpr std::size_t kShrink = 1;
#endif
constexpr std::size_t kTenMiB = (10 << 20) / kShrink;

std::string repeat(std::string_view part, std::size_t times) {
  std::string out;
  out.reserve(part.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += part;
  return out;
}

std::string nested(std::string_view open, std::string_view inner, std::string_view close,
                   std::size_t levels) {
  return repeat(open, levels) + std::string(inner) + repeat(close, levels);
}

// n written in `width` base-36 digits: fixed width, so that the keys sort as their numbers do.
std::string key36(std::uint32_t n, std::size_t width) {
  static constexpr std::string_view kDigits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string key(width, '0');
  for (std::size_t i = 0; i < width; ++i, n /= 36) key[width - 1 - i] = kDigits[n % 36];
  return key;
}

// One object of distinct keys, in sorted order (so that both decoders write the text back
// unchanged), about `bytes` long.
std::string distinctKeys(std::size_t bytes) {
  std::string out = "{";
  for (std::uint32_t n = 0; out.size() < bytes; ++n) {
    if (n > 0) out += ',';
    out += '"' + key36(n, 5) + "\":0";
  }
  return out + "}";
}

// An array of `items` numbers in 127 levels of objects, each of which gets `siblings` more members
// after the deeper one: a builder that copies an object's members when it grows copies the array
// again and again on every level.
std::string growingAfterDeepChild(std::size_t items, std::uint32_t siblings) {
  std::string tail;
  for (std::uint32_t n = 0; n < siblings; ++n) tail += ",\"b" + key36(n, 4) + "\":0";
  tail += '}';
  return repeat("{\"a\":", 127) + "[" + repeat("0,", items - 1) + "0]" + repeat(tail, 127);
}

// Bytes from a fixed linear congruential sequence: the same junk on every run.
std::string junk(std::size_t size) {
  std::string out(size, '\0');
  std::uint32_t x = 12345;
  for (auto& c : out) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

struct Hostile {
  const char* name;
  std::function<std::string()> text;
  // Empty: the document decodes and writes back as the same text. Otherwise a part of the error.
  std::string error;
};

// Documents from outside are decoded or refused in time and memory linear in their size. No time
// is measured: the sizes are such that a decoder that scans earlier keys per key, or builds deep
// nesting before it checks it, takes minutes (and the test runs into its timeout), while the
// linear one takes well under a second a case.
TEST(Json, HostileDocumentsCostLinearTimeAndMemory) {
  const std::vector<Hostile> cases = {
      {"a 10 MiB string", [] { return "\"" + std::string(kTenMiB, 'a') + "\""; }, ""},
      {"a 10 MiB string without its end", [] { return "\"" + std::string(kTenMiB, 'a'); },
       " more bytes)"},
      {"10 MiB of [", [] { return std::string(kTenMiB, '['); },
       "json: nested deeper than 128 levels at byte 129"},
      {"10 MiB of ]", [] { return std::string(kTenMiB, ']'); }, "syntax error"},
      {"objects nested 10 MiB deep", [] { return repeat("{\"a\":", kTenMiB / 5); },
       "json: nested deeper than 128 levels at byte 641"},
      {"arrays nested 129 deep and closed", [] { return nested("[", "", "]", 129); },
       "nested deeper than 128 levels at byte 129"},
      {"arrays nested 128 deep", [] { return nested("[", "1", "]", 128); }, ""},
      {"objects nested 128 deep", [] { return nested("{\"k\":", "null", "}", 128); }, ""},
      {"10 MiB of brackets in a string",
       [] { return "[\"\\\"" + std::string(kTenMiB, '{') + "\"]"; }, ""},
      {"deep nesting after the value", [] { return "[]" + std::string(kTenMiB, '['); },
       "syntax error"},
      {"deep nesting after junk", [] { return "[\x01" + std::string(kTenMiB, '['); },
       "syntax error"},
      {"10 MiB of binary junk", [] { return junk(kTenMiB); }, "parse error"},
      {"1 MiB of empty arrays", [] { return "[" + repeat("[],", 350000 / kShrink) + "[]]"; }, ""},
      {"4 MiB of distinct keys", [] { return distinctKeys((4 << 20) / kShrink); }, ""},
      {"a 2 MiB array in 127 levels of objects that grow after it",
       [] { return growingAfterDeepChild((1 << 20) / kShrink, 2048); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.text();
    auto check = [&](const auto& doc) {
      if (c.error.empty()) {
        ASSERT_TRUE(doc) << doc.error().message();
        EXPECT_TRUE(encodeJson(*doc) == text);  // not printed: megabytes
        return;
      }
      ASSERT_FALSE(doc);
      const std::string& msg = doc.error().message();
      EXPECT_NE(msg.find(c.error), std::string::npos) << msg;
      EXPECT_LT(msg.size(), 400u) << msg;
    };
    check(parseJson(text));
    check(parseOrderedJson(text));
  }
}

// The readers of nested members: absent and null read as nothing, another type names the key.
TEST(Json, NestedMembersAreObjectsOrListsOrNothing) {
  auto obj = parseObject(R"({"o":{"v":"1"},"l":[1],"n":null,"s":"x","bad":{"v":2}})");
  ASSERT_TRUE(obj);
  struct Case {
    std::string key;
    bool present;
    std::string objectError;  // empty: objectField succeeds
    std::string listError;
  };
  const Case cases[] = {
      {"o", true, "", R"(json: cannot unmarshal object into field "o" of type list)"},
      {"l", true, R"(json: cannot unmarshal array into field "l" of type object)", ""},
      {"n", false, "", ""},
      {"absent", false, "", ""},
      {"s", true, R"(json: cannot unmarshal string into field "s" of type object)",
       R"(json: cannot unmarshal string into field "s" of type list)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto o = objectField(*obj, c.key);
    auto l = listField(*obj, c.key);
    for (auto [result, error] : {std::pair{&o, c.objectError}, std::pair{&l, c.listError}}) {
      if (error.empty()) {
        ASSERT_TRUE(*result);
        EXPECT_EQ(**result != nullptr, c.present);
      } else {
        ASSERT_FALSE(*result);
        EXPECT_EQ(result->error().message(), error);
      }
    }
  }

  struct Inner {
    std::string v;
  };
  auto decode = [](const JsonMap& m, Inner& in) { return readField(m, "v", in.v); };
  std::optional<Inner> inner;
  EXPECT_FALSE(readObject(*obj, "n", inner, decode));
  EXPECT_FALSE(inner);
  EXPECT_FALSE(readObject(*obj, "o", inner, decode));
  ASSERT_TRUE(inner);
  EXPECT_EQ(inner->v, "1");
  // A member that fails to decode leaves the record as it was.
  std::optional<Inner> failed;
  auto err = readObject(*obj, "bad", failed, decode);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), R"(json: cannot unmarshal number into field "v" of type string)");
  EXPECT_FALSE(failed);

  std::optional<JsonMap> kept;
  EXPECT_FALSE(readField(*obj, "o", kept));
  ASSERT_TRUE(kept);
  EXPECT_EQ(encodeJson(*kept), R"({"v":"1"})");
  EXPECT_TRUE(readField(*obj, "l", kept));
}

// A list document: its rows in order, null rows included, within the caller's limits.
TEST(Json, ListRowsKeepTheirLimits) {
  struct Case {
    std::string name;
    std::string text;
    ListLimits limits;
    std::string rows;  // the rows visited, encoded and joined with " "
    std::string error;
  };
  const Case cases[] = {
      {"rows and null rows", R"([{"a":1},null,{}])", {}, R"({"a":1} null {})", ""},
      {"null is no rows", "null", {}, "", ""},
      {"empty", "[]", {}, "", ""},
      {"not a list", R"({"a":1})", {}, "", "json: cannot unmarshal object into a list"},
      {"a row of another type",
       R"([{},"x",{}])",
       {},
       "{}",
       "json: cannot unmarshal string into a row"},
      {"not JSON", "[", {}, "", "json: "},
      {"rows at the limit", "[{},{}]", {.maxRows = 2}, "{} {}", ""},
      {"rows past the limit", "[{},{},{}]", {.maxRows = 2}, "", "more than 2 entries"},
      {"containers at the limit", R"([{"a":[]}])", {.maxContainers = 3}, R"({"a":[]})", ""},
      {"containers past the limit",
       R"([{"a":[{}]}])",
       {.maxContainers = 3},
       "",
       "more than 3 objects and arrays"},
      {"brackets in strings do not count",
       R"([{"a":"[[{{\"["}])",
       {.maxContainers = 2},
       R"({"a":"[[{{\"["})",
       ""},
      {"containers counted before parsing",
       "[[[[",
       {.maxContainers = 3},
       "",
       "more than 3 objects and arrays"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string rows;
    auto err = readRows(c.text, c.limits, [&rows](JsonMap& row) {
      rows += (rows.empty() ? "" : " ") + encodeJson(row);
      return MaybeError();
    });
    EXPECT_EQ(rows, c.rows);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err->message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err->message().starts_with(c.error)) << err->message();
    }
  }
}

// A list inside a document names its rows as the caller says; the visitor's error ends the walk.
TEST(Json, RowWalkStopsAtTheFirstError) {
  auto doc = parseJson(R"([{"n":1},{"n":"two"},5])");
  ASSERT_TRUE(doc);
  int visited = 0;
  auto err = forEachRow(*doc, {}, [&visited](const JsonMap& row) {
    ++visited;
    std::int64_t n = 0;
    return readField(row, "n", n);
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), R"(json: cannot unmarshal string into field "n" of type int64)");
  EXPECT_EQ(visited, 2);

  auto named = forEachRow(*doc, {.row = "a choice"}, [](const JsonMap&) { return MaybeError(); });
  ASSERT_TRUE(named);
  EXPECT_EQ(named->message(), "json: cannot unmarshal number into a choice");
}

TEST(Json, OrderedDecodingKeepsTheOrderOfTheText) {
  const std::string text = R"({"b":1,"a":{"d":2,"c":3},"b":["x"]})";
  auto ordered = parseOrderedJson(text);
  ASSERT_TRUE(ordered);
  // A repeated key keeps its first place and its last value, as in the sorted form.
  EXPECT_EQ(encodeJson(*ordered), R"({"b":["x"],"a":{"d":2,"c":3}})");
  auto sorted = parseJson(text);
  ASSERT_TRUE(sorted);
  EXPECT_EQ(encodeJson(*sorted), R"({"a":{"c":3,"d":2},"b":["x"]})");

  std::vector<std::string> b;
  EXPECT_FALSE(readField(*ordered, "b", b));
  EXPECT_EQ(b, (std::vector<std::string>{"x"}));
  auto err = readField(*ordered, "a", b);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), R"(json: cannot unmarshal object into field "a" of type []string)");

  auto empty = parseOrderedObject("null");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, Json::object());
  auto list = parseOrderedObject("[1]");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message(), "json: cannot unmarshal array into an object");
  EXPECT_FALSE(parseOrderedJson("{} x"));
  auto bad = parseOrderedJson("[\"\xff\",1.5,-2,true,null]");
  ASSERT_TRUE(bad);
  EXPECT_EQ(encodeJson(*bad), "[\"\xef\xbf\xbd\",1.5,-2,true,null]");
}

}  // namespace
}  // namespace vorna::base
