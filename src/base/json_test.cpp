#include "base/json.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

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
