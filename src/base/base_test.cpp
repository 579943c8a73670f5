#include <gtest/gtest.h>

#include <thread>

#include "base/context.h"
#include "base/credentials.h"
#include "base/error.h"
#include "base/format.h"
#include "base/json.h"
#include "base/random.h"
#include "base/strings.h"

namespace vorna::base {
namespace {

TEST(Quote, FollowsTheQuotingRules) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"Run", R"("Run")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\nnl\r\a\b\f\v", R"("tab\there\nnl\r\a\b\f\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x7f", R"("\x7f")"},
      {"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x80\x94 \xf0\x9f\x98\x80\""},
      {"\xff"
       "a\xc3",
       R"("\xffa\xc3")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // surrogate
      {"nb\xc2\xa0sp", R"("nb\u00a0sp")"},    // non-breaking space
      {"\xc2\x85", R"("\u0085")"},            // C1 control
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},
      // Variation selectors print; the unassigned code points after them do not.
      {"\xf3\xa0\x84\x80|\xf3\xa0\x87\xaf", "\"\xf3\xa0\x84\x80|\xf3\xa0\x87\xaf\""},
      {"\xf3\xa0\x87\xb0", R"("\U000e01f0")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(FormatList, BracketsAndSpaces) {
  EXPECT_EQ(formatList({}), "[]");
  EXPECT_EQ(formatList({"linux"}), "[linux]");
  EXPECT_EQ(formatList({"linux", "darwin"}), "[linux darwin]");
}

TEST(Strings, BlankAndFirstNonBlank) {
  EXPECT_TRUE(isBlank(""));
  EXPECT_TRUE(isBlank(" \t\n"));
  EXPECT_TRUE(isBlank("\xc2\xa0\xe3\x80\x80"));
  EXPECT_FALSE(isBlank(" x "));
  EXPECT_EQ(trimSpace("  a b \n"), "a b");
  EXPECT_EQ(firstNonBlank({"", "   ", " b ", "c"}), " b ");
  EXPECT_EQ(firstNonBlank({"", " "}), "");
  EXPECT_EQ(replaceAll("a-tok-tok", "tok", "X"), "a-X-X");
}

TEST(Strings, EqualFold) {
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"Web-01", "wEB-01", true},
      {"web", "web1", false},
      {"\xc3\x84rger", "\xc3\xa4RGER", true},  // A and a with diaeresis
      {"\xe2\x84\xaa"
       "ey",
       "KEY", true},                                                   // KELVIN SIGN
      {"\xce\xa3\xce\xb9", "\xcf\x83\xce\x99", true},                  // Greek sigma, iota
      {"\xd0\x9f\xd1\x80\xd0\xbe", "\xd0\xbf\xd0\xa0\xd0\x9e", true},  // Cyrillic
      {"\xc4\xb0", "i", false},  // dotted capital I does not fold to i
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(equalFold(c.a, c.b), c.want) << c.a << " " << c.b;
}

TEST(Credentials, Masks) {
  EXPECT_EQ(maskToken(""), "");
  EXPECT_EQ(maskToken("12345678"), "********");
  EXPECT_EQ(maskToken("123456789"), "1234\u2026");
  EXPECT_EQ(maskSecret(""), "");
  EXPECT_EQ(maskSecret("s"), "********");
  EXPECT_EQ(redact("GET /agent/a/tok123/job sec", "tok123", "sec"),
            "GET /agent/a/[REDACTED]/job [REDACTED]");
  EXPECT_EQ(redact("abcdef", "abc", "abcdef"), "[REDACTED]");
  EXPECT_EQ(redact("nothing", "", ""), "nothing");
}

TEST(Credentials, URLPasswordsAreMasked) {
  struct Case {
    std::string in, url, text;  // in; as one URL; inside running text
  } cases[] = {
      {"http://ops:hunter2@host/x", "http://ops:***@host/x", "http://ops:***@host/x"},
      {"https://ops:p@ss@host:8443", "https://ops:***@host:8443", "https://ops:***@host:8443"},
      {"http://ops@host/a:b@c", "http://ops@host/a:b@c", "http://ops@host/a:b@c"},
      {"http://host:80/?u=a:b@c", "http://host:80/?u=a:b@c", "http://host:80/?u=a:b@c"},
      {"no url: a:b@c", "no url: a:b@c", "no url: a:b@c"},
      {R"(Get "http://u:pw@h/": x; proxy "http://p:q@px:3128")",
       R"(Get "http://u:***@h/": x; proxy "http://p:***@px:3128")",
       R"(Get "http://u:***@h/": x; proxy "http://p:***@px:3128")"},
      {"at http://a:b@h1 and http://c:d@h2\n", "at http://a:***@h1 and http://c:d@h2\n",
       "at http://a:***@h1 and http://c:***@h2\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redactURL(c.in), c.url) << c.in;
    EXPECT_EQ(redactURLs(c.in), c.text) << c.in;
  }
}

TEST(Error, WrapKeepsCauseAndIdentity) {
  Error sentinel = Error::sentinel("this enrollment was deleted");
  Error wrapped = wrap("job", sentinel);
  EXPECT_EQ(wrapped.message(), "job: this enrollment was deleted");
  EXPECT_TRUE(is(wrapped, sentinel));
  EXPECT_TRUE(is(wrap("outer", wrapped), sentinel));
  EXPECT_FALSE(is(Error("this enrollment was deleted"), sentinel));
  EXPECT_FALSE(is(wrapped, Error::sentinel("this enrollment was deleted")));
}

// The longest waits and time limits end at the end of the clock, never before now.
TEST(Context, LongestIntervalsSaturate) {
  using namespace std::chrono;
  const auto now = Clock::now();
  EXPECT_EQ(after(now, nanoseconds::max()), Clock::time_point::max());
  EXPECT_EQ(after(Clock::time_point::min() + seconds(1), seconds(-2)), Clock::time_point::min());
  EXPECT_EQ(after(now, seconds(1)), now + seconds(1));
  Context ctx = Context::background().withTimeout(nanoseconds::max());
  EXPECT_FALSE(ctx.done());
  EXPECT_EQ(ctx.deadline(), Clock::time_point::max());
  Context cancelled = Context::background().withCancel();
  cancelled.cancel();
  EXPECT_FALSE(sleepFor(cancelled, nanoseconds::max()));
}

// Text from outside is quoted as a short excerpt that says how much was left out, and a cut never
// splits a character.
TEST(Strings, Excerpt) {
  EXPECT_EQ(excerpt("short", 5), "short");
  EXPECT_EQ(excerpt("abcdef", 3), "abc\u2026 (3 more bytes)");
  EXPECT_EQ(excerpt("ab\u00e9cd", 3), "ab\u2026 (4 more bytes)");
  auto err = parseJson("\"" + std::string(10 << 20, 'a'));
  ASSERT_FALSE(err);
  EXPECT_LT(err.error().message().size(), 400u);
  EXPECT_TRUE(err.error().message().ends_with(" more bytes)")) << err.error().message();
}

TEST(Jitter, StaysWithinTwentyPercent) {
  using namespace std::chrono;
  EXPECT_EQ(jitterWith(seconds(5), 0.0), milliseconds(4000));
  EXPECT_EQ(jitterWith(seconds(5), 0.5), seconds(5));
  EXPECT_LT(jitterWith(seconds(5), 0.999999), milliseconds(6000));
  EXPECT_EQ(jitterWith(nanoseconds(0), 0.3), nanoseconds(0));
  EXPECT_EQ(jitterWith(seconds(-1), 0.3), seconds(-1));
  // A long interval saturates instead of wrapping to a negative wait.
  EXPECT_EQ(jitterWith(hours(2500000), 0.999), nanoseconds::max());
  EXPECT_EQ(jitterWith(nanoseconds::max(), 0.5), nanoseconds::max());
  for (int i = 0; i < 100; ++i) {
    auto d = jitter(seconds(10));
    EXPECT_GE(d, seconds(8));
    EXPECT_LT(d, seconds(12));
  }
}

TEST(Json, EncodesTheWayPeersExpect) {
  Json rec;
  rec["kind"] = "agent";
  rec["server"] = "http://h/?a=1&b=<2>";
  EXPECT_EQ(encodeJson(rec), R"({"kind":"agent","server":"http://h/?a=1\u0026b=\u003c2\u003e"})");
  EXPECT_EQ(
      encodeJson(rec, {.indent = true}),
      "{\n  \"kind\": \"agent\",\n  \"server\": \"http://h/?a=1\\u0026b=\\u003c2\\u003e\"\n}");
  JsonMap generic;
  generic["zeta"] = 1;
  generic["alpha"] = "bad\xff";
  EXPECT_EQ(encodeJson(generic), "{\"alpha\":\"bad\xef\xbf\xbd\",\"zeta\":1}");
}

TEST(Json, DecodingReportsTypeMismatchesAndIgnoresUnknownKeys) {
  auto obj = parseObject(R"({"a":"x","n":5,"b":true,"l":["p","q"],"unknown":{}})");
  ASSERT_TRUE(obj);
  std::string a;
  std::int64_t n = 0;
  bool b = false;
  std::vector<std::string> l;
  EXPECT_FALSE(readField(*obj, "a", a));
  EXPECT_FALSE(readField(*obj, "n", n));
  EXPECT_FALSE(readField(*obj, "b", b));
  EXPECT_FALSE(readField(*obj, "l", l));
  EXPECT_EQ(a, "x");
  EXPECT_EQ(n, 5);
  EXPECT_TRUE(b);
  EXPECT_EQ(l, (std::vector<std::string>{"p", "q"}));
  auto err = readField(*obj, "n", a);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), R"(json: cannot unmarshal number into field "n" of type string)");
  EXPECT_TRUE(readField(*obj, "a", n));

  EXPECT_FALSE(parseObject("[1]"));
  EXPECT_FALSE(parseObject("{"));
  EXPECT_FALSE(parseObject("{} x"));
  EXPECT_FALSE(parseObject(""));
  auto nul = parseObject("null");
  ASSERT_TRUE(nul);
  EXPECT_TRUE(nul->empty());
  auto bad = parseObject("{\"a\":\"\xff\"}");
  ASSERT_TRUE(bad);
  EXPECT_EQ((*bad)["a"], "\xef\xbf\xbd");
}

TEST(Context, CancelReachesChildrenNotParents) {
  Context root = Context::background();
  Context child = root.withCancel();
  Context grandchild = child.withTimeout(std::chrono::hours(1));
  child.cancel();
  EXPECT_FALSE(root.done());
  EXPECT_TRUE(child.done());
  ASSERT_TRUE(grandchild.done());
  EXPECT_TRUE(is(*grandchild.err(), errCanceled()));
  EXPECT_FALSE(grandchild.deadlineExceeded());
}

TEST(Context, DeadlineEndsContextAndShortensSleeps) {
  Context root = Context::background();
  Context ctx = root.withTimeout(std::chrono::milliseconds(20));
  EXPECT_FALSE(sleepFor(ctx, std::chrono::hours(1)));
  EXPECT_TRUE(ctx.deadlineExceeded());
  Context child = ctx.withCancel();
  EXPECT_TRUE(child.deadlineExceeded());
  EXPECT_TRUE(sleepFor(root, std::chrono::milliseconds(1)));
  EXPECT_TRUE(sleepFor(root, std::chrono::nanoseconds(0)));
  EXPECT_FALSE(sleepFor(ctx, std::chrono::nanoseconds(0)));
}

TEST(Context, CancelWakesASleeperOnAnotherThread) {
  Context ctx = Context::background().withCancel();
  std::jthread sleeper([&] { EXPECT_FALSE(sleepFor(ctx, std::chrono::hours(1))); });
  ctx.cancel();
}

}  // namespace
}  // namespace vorna::base
