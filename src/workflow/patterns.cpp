// The document's fixed patterns. Matched by hand rather than with a regular-expression library:
// they are simple, and a backtracking engine on long outside text can recurse deeply.
#include <cmath>

#include "base/strings.h"
#include "exec/shell.h"
#include "workflow/internal.h"

namespace vorna::workflow {

namespace {

bool isLowerOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool isUpperOrDigit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
// \s of the patterns: ASCII white space without the vertical tab.
bool isPatternSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// "${NAME}" at the start of s: the length of NAME, or 0.
std::size_t referenceAt(std::string_view s) {
  if (s.size() < 4 || s[0] != '$' || s[1] != '{') return 0;
  std::size_t n = 2;
  while (n < s.size() && isUpperOrDigit(s[n])) ++n;
  if (n == 2 || n >= s.size() || s[n] != '}') return 0;
  return n - 2;
}

}  // namespace

bool isStepID(std::string_view s) {
  if (s.empty() || !isLowerOrDigit(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!isLowerOrDigit(c) && c != '-') return false;
  }
  return true;
}

bool isVariableName(std::string_view s) {
  if (s.empty() || !((s[0] >= 'A' && s[0] <= 'Z') || s[0] == '_')) return false;
  for (char c : s.substr(1)) {
    if (!isUpperOrDigit(c)) return false;
  }
  return true;
}

std::optional<LoopHeader> matchLoopHeader(std::string_view s) {
  auto sep = s.find(" in ");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view item = s.substr(0, sep);
  std::string_view ref = s.substr(sep + 4);
  std::size_t n = referenceAt(ref);
  if (!isVariableName(item) || n == 0 || ref.size() != n + 3) return std::nullopt;
  return LoopHeader{std::string(item), std::string(ref.substr(2, n))};
}

std::optional<Condition> matchCondition(std::string_view s) {
  std::size_t n = referenceAt(s);
  if (n == 0) return std::nullopt;
  std::string name(s.substr(2, n));
  s.remove_prefix(n + 3);
  while (!s.empty() && isPatternSpace(s.front())) s.remove_prefix(1);
  for (std::string_view op : {"==", "!=", ">=", "<=", ">", "<"}) {
    if (!s.starts_with(op)) continue;
    std::string_view rest = s.substr(op.size());
    std::size_t run = 0;
    while (run < rest.size() && isPatternSpace(rest[run])) ++run;
    // The right-hand side cannot hold a line feed; white space before it gives way only as far
    // as needed to leave it non-empty.
    if (rest.substr(run).find('\n') != std::string_view::npos) continue;
    std::size_t start = run;
    if (start == rest.size()) {
      if (start == 0 || rest[start - 1] == '\n') continue;
      start -= 1;
    }
    return Condition{std::move(name), std::string(op), std::string(rest.substr(start))};
  }
  return std::nullopt;
}

std::string rewriteReferences(std::string_view text,
                              const std::map<std::string, std::string>& vars) {
  const auto quoting = exec::scanShell(text).quoting;
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto dollar = text.find("${", i);
    if (dollar == std::string_view::npos) break;
    std::size_t n = referenceAt(text.substr(dollar));
    if (n == 0) {
      out.append(text.substr(i, dollar + 1 - i));
      i = dollar + 1;
      continue;
    }
    out.append(text.substr(i, dollar - i));
    const std::string_view name = text.substr(dollar + 2, n);
    const std::string entry = "${" + std::string(kVariablePrefix) + std::string(name) + "}";
    if (!vars.contains(std::string(name)) || quoting[dollar] == exec::Quoting::Escaped) {
      out.append(text.substr(dollar, n + 3));
    } else if (quoting[dollar] == exec::Quoting::Single) {
      out += "'\"" + entry + "\"'";
    } else {
      out += entry;
    }
    i = dollar + n + 3;
  }
  out.append(text.substr(std::min(i, text.size())));
  return out;
}

bool evalWhen(std::string_view when, const std::map<std::string, std::string>& vars) {
  auto cond = matchCondition(when);
  if (!cond) return false;
  auto it = vars.find(cond->name);
  std::string_view left = it != vars.end() ? std::string_view(it->second) : std::string_view();
  std::string_view right = base::trimSpace(cond->rhs);
  const std::string& op = cond->op;
  auto l = parseFloat(left);
  auto r = parseFloat(right);
  if (l && r) {
    double a = *l, b = *r;
    if (op == "==") return a == b;
    if (op == "!=") return a != b;
    if (op == "<") return a < b;
    if (op == "<=") return a <= b;
    if (op == ">") return a > b;
    return a >= b;
  }
  if (op == "==") return left == right;
  if (op == "!=") return left != right;
  return false;
}

}  // namespace vorna::workflow
