#include "exec/shell.h"

#include <gtest/gtest.h>

namespace vorna::exec {
namespace {

// One letter per byte: n(one), d(ouble), s(ingle), e(scaped), c(omment), h(ere-document body
// that expands), l(iteral body or end line).
std::string quotingOf(std::string_view text) {
  std::string out;
  for (auto q : scanShell(text).quoting) out += "ndsechl"[static_cast<int>(q)];
  return out;
}

// One letter per byte: a(rithmetic), t(est), w (a delimiter word or end line), . (none).
std::string placesOf(std::string_view text) {
  std::string out;
  for (auto p : scanShell(text).places) {
    out += (p & kArithmetic) ? 'a' : (p & kTest) ? 't' : (p & kDelimiter) ? 'w' : '.';
  }
  return out;
}

TEST(ScanShell, FollowsQuoting) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"a 'b\"c' d", "nnsssssnn"},
      {"\"a'b\" c", "dddddnn"},
      {R"(\'a')", "nens"},              // the escaped quote opens nothing; the next one does
      {R"("\"a" 'x\')", "ddeddnssss"},  // inside single quotes a backslash is literal
      {R"("\a")", "dddd"},              // inside double quotes only some bytes are escaped
      {"\"$(echo 'x')\"", "dddnnnnnsssnd"},
      {"\"`a \"b\"`\"", "ddnndddnd"},
      {"echo a#b # it's\nx", "nnnnnnnnnccccccnn"},
      {"'open", "sssss"},
      {"a <<E\n'$(x)\nE\nb", "nnnnnnhhhnnhlln"},
      {"a <<'E'\n'\nE\n", "nnnnsssnllll"},
      {"a <<-E <<F\n\tE\nF\n", "nnnnnnnnnnnlllll"},
      {"a <<< x\n'b'", "nnnnnnnnsss"},
      {"x\\\n#y", "nnenn"},  // a joined line: the '#' does not start a word
  };
  for (const auto& c : cases) EXPECT_EQ(quotingOf(c.text), c.want) << c.text;
}

TEST(ScanShell, MarksArithmeticTestsAndDelimiters) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"$((1<<2)) x", "aaaaaaaaa.."},
      {"((a)) x", "aaaaa.."},
      {"[[ a ]] [[ b -lt 1 ]]", "ttttttt.aaaaaaaaaaaaa"},
      {"${a[1]} ${b:1} ${c:-d}", "...aaa.....aaa........"},
      {"$[1] x", "aaaa.."},
      {"a <<E\nE\n", "..www.ww"},
  };
  for (const auto& c : cases) EXPECT_EQ(placesOf(c.text), c.want) << c.text;
}

TEST(ScanShell, WordsAsShSplitsThem) {
  auto words = [](std::string_view text) {
    std::vector<std::string> out;
    const auto scan = scanShell(text);
    for (const auto& w : shellWords(scan.all.front())) {
      out.push_back((w.redirection ? "r:" : w.pattern ? "p:" : "") + w.text);
    }
    return out;
  };
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"2>/dev/null su 'a b'\"c\"\\d", {"r:2>", "/dev/null", "su", "a bcd"}},
      {"x>>y <&0 <<-E 2>&1 a{1,2} b* '*' [c] [",
       {"x", "r:>>", "y", "r:<&", "0", "r:<<-", "E", "r:2>&", "1", "p:a{1,2}", "p:b*", "*", "p:[c]",
        "["}},
  };
  for (const auto& c : cases) EXPECT_EQ(words(c.text), c.want) << c.text;
}

TEST(ScanShell, SplitsCommands) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"a; b && c || d | e & f\ng", {"a", " b ", " c ", " d ", " e ", " f", "g"}},
      {"x >&2 <&0 >| y", {"x >&2 <&0 >| y"}},
      {"echo \"$(id -u)\" `uname` end", {"id -u", "uname", "echo \"\"  end"}},
      {"(cd / && ls) ; f() { x; }", {"cd / ", " ls", " f", " { x", " }"}},
      {"echo 'a;b' \"c|d\" \\; # e;f", {"echo 'a;b' \"c|d\" \\; "}},
      {"$( a $(b) )", {"b", " a  "}},
  };
  for (const auto& c : cases) EXPECT_EQ(scanShell(c.text).commands, c.want) << c.text;
}

}  // namespace
}  // namespace vorna::exec
