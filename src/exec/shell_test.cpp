#include "exec/shell.h"

#include <gtest/gtest.h>

namespace vorna::exec {
namespace {

// One letter per byte: n(one), d(ouble), s(ingle), e(scaped), c(omment).
std::string quotingOf(std::string_view text) {
  std::string out;
  for (auto q : scanShell(text).quoting) out += "ndsec"[static_cast<int>(q)];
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
  };
  for (const auto& c : cases) EXPECT_EQ(quotingOf(c.text), c.want) << c.text;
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
