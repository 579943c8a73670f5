// The document's fixed patterns. Matched by hand rather than with a regular-expression library:
// they are simple, and a backtracking engine on long outside text can recurse deeply.
#include <cmath>

#include "base/format.h"
#include "base/strings.h"
#include "exec/shell.h"
#include "policy/policy.h"
#include "workflow/internal.h"

namespace vorna::workflow {

namespace {

bool isLowerOrDigit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}
bool isUpperOrDigit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
// A byte of a word to Perl and the shells: ASCII letters, digits and _.
bool isWordByte(char c) {
  return (c >= 'a' && c <= 'z') || isUpperOrDigit(c);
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

namespace {

bool isIdentifierByte(char c) {
  return isUpperOrDigit(c) || (c >= 'a' && c <= 'z');
}

// The text of a decimal number without names in it: what a float capture holds, infinities and
// NaN aside (which arithmetic would read as variable names).
bool isDecimal(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digits()) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < s.size() && s[i] == 'e') {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == s.size();
}

// Where a reference sits decides what its value must be.
enum class Need : unsigned char { Any, Plain, Number };
struct Place {
  Need need = Need::Any;
  std::string where;
};

class References {
 public:
  References(std::string_view text, const std::map<std::string, std::string>& vars,
             const std::map<std::string, TypedValue>& typed)
      : vars_(vars), typed_(typed), scan_(exec::scanShell(text)), uses_(scan_.all.size()) {}

  const exec::ShellText& scan() const { return scan_; }

  // The refusal of a value of `name` at byte p, or none.
  base::MaybeError check(const std::string& name, std::size_t p) {
    const Place place = placeOf(p);
    const std::string& value = vars_.at(name);
    if (place.need == Need::Number && !isNumber(name, value)) {
      return base::Error("variable " + name + " cannot be used " + place.where +
                         ": its value is not a number");
    }
    if (place.need == Need::Plain && !isPlainValue(value)) {
      if (auto op = quoteLikeOperator(value)) {
        return base::Error("variable " + name + " cannot be used " + place.where +
                           ": its value holds " + base::quote(*op) +
                           ", which Perl reads as a quote (qx runs a command)");
      }
      return base::Error("variable " + name + " cannot be used " + place.where +
                         ": its value is not plain (letters, digits and . _ - / : only)");
    }
    return std::nullopt;
  }

 private:
  bool isNumber(const std::string& name, std::string_view value) const {
    if (parseInt(value)) return true;
    auto t = typed_.find(name);
    return t != typed_.end() && std::holds_alternative<double>(t->second) && isDecimal(value);
  }

  // What the command holding byte p, and every command whose words take its output, make of it.
  // Kept per command: a chain of nested substitutions is walked once.
  policy::ArgumentUse useOf(std::size_t command) {
    std::vector<std::size_t> path;
    for (std::size_t c = command; c != exec::kNoCommand && c < uses_.size() && !uses_[c];
         c = scan_.all[c].parent) {
      path.push_back(c);
    }
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
      policy::ArgumentUse use = policy::argumentUse(scan_.all[*it]);
      const std::size_t parent = scan_.all[*it].parent;
      if (parent != exec::kNoCommand && parent < uses_.size() && uses_[parent] &&
          static_cast<int>(uses_[parent]->reading) > static_cast<int>(use.reading)) {
        use = *uses_[parent];
      }
      uses_[*it] = std::move(use);
    }
    if (command == exec::kNoCommand || command >= uses_.size()) return {};
    return *uses_[command];
  }

  Place placeOf(std::size_t p) {
    const auto q = scan_.quoting[p];
    const auto places = scan_.places[p];
    const auto use = useOf(scan_.owner[p]);
    if ((places & exec::kArithmetic) != 0 || use.reading == policy::Reading::Arithmetic) {
      return {Need::Number, "in arithmetic"};
    }
    if (q == exec::Quoting::Single) return {Need::Plain, "inside single quotes"};
    if (q == exec::Quoting::HereDoc) return {Need::Plain, "in a here-document"};
    if ((places & exec::kTest) != 0) return {Need::Plain, "in a [[ ]] test"};
    if (use.reading == policy::Reading::Code) {
      return {Need::Plain, "in the words of " + use.program + ", which reads them as code"};
    }
    return {};
  }

  const std::map<std::string, std::string>& vars_;
  const std::map<std::string, TypedValue>& typed_;
  exec::ShellText scan_;
  std::vector<std::optional<policy::ArgumentUse>> uses_;
};

}  // namespace

bool isPlainValue(std::string_view value) {
  for (char c : value) {
    const bool ok = isWordByte(c) || c == '.' || c == '-' || c == '/' || c == ':';
    if (!ok) return false;
  }
  return !quoteLikeOperator(value);
}

std::optional<std::string> quoteLikeOperator(std::string_view value) {
  // Perl quotes with any punctuation: qx.id. runs id, s//qx:id:/e too.
  static constexpr std::string_view kOperators[] = {"qq", "qw", "qx", "qr", "tr",
                                                    "q",  "m",  "s",  "y"};
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (i > 0 && isWordByte(value[i - 1])) continue;
    for (auto op : kOperators) {
      const std::size_t end = i + op.size();
      if (value.substr(i, op.size()) == op && end < value.size() && !isWordByte(value[end])) {
        return std::string(value.substr(i, op.size() + 1));
      }
    }
  }
  return std::nullopt;
}

base::Result<std::string> rewriteReferences(std::string_view text,
                                            const std::map<std::string, std::string>& vars,
                                            const std::map<std::string, TypedValue>& typed) {
  References refs(text, vars, typed);
  const auto& scan = refs.scan();
  std::string out;
  std::vector<std::size_t> from;  // per byte of out: the byte of text it was, or npos
  out.reserve(text.size());
  auto keep = [&](std::size_t begin, std::size_t end) {
    out.append(text.substr(begin, end - begin));
    for (std::size_t k = begin; k < end; ++k) from.push_back(k);
  };
  auto insert = [&](const std::string& s) {
    out += s;
    from.insert(from.end(), s.size(), std::string_view::npos);
  };
  std::size_t i = 0;
  while (i < text.size()) {
    auto dollar = text.find("${", i);
    if (dollar == std::string_view::npos) break;
    std::size_t n = referenceAt(text.substr(dollar));
    if (n == 0) {
      keep(i, dollar + 1);
      i = dollar + 1;
      continue;
    }
    keep(i, dollar);
    const std::string name(text.substr(dollar + 2, n));
    const auto q = scan.quoting[dollar];
    // sh expands nothing in a here-document's delimiter or a body whose delimiter is quoted:
    // the text stays as written there.
    if (!vars.contains(name) || q == exec::Quoting::Escaped || q == exec::Quoting::HereDocLiteral ||
        (scan.places[dollar] & exec::kDelimiter) != 0) {
      keep(dollar, dollar + n + 3);
    } else {
      if (q != exec::Quoting::Comment) {
        if (auto err = refs.check(name, dollar)) return base::fail(err->message());
      }
      const std::string entry = "${" + std::string(kVariablePrefix) + name + "}";
      insert(q == exec::Quoting::Single ? "'\"" + entry + "\"'" : entry);
    }
    i = dollar + n + 3;
  }
  keep(std::min(i, text.size()), text.size());

  // Every other way sh reaches a variable's value: $NAME, ${NAME…} with an operator, the
  // prefixed entry, and in arithmetic a bare NAME, whose value bash evaluates in turn.
  for (std::size_t p = 0; p < text.size(); ++p) {
    if (!isIdentifierByte(text[p]) || (p > 0 && isIdentifierByte(text[p - 1]))) continue;
    std::size_t e = p;
    while (e < text.size() && isIdentifierByte(text[e])) ++e;
    const std::string word(text.substr(p, e - p));
    std::string name = word;
    if (!vars.contains(name) && name.starts_with(kVariablePrefix)) {
      name = name.substr(kVariablePrefix.size());
    }
    const std::size_t at = p;
    p = e - 1;
    if (!vars.contains(name)) continue;
    std::size_t sign = std::string_view::npos;
    if (at >= 1 && text[at - 1] == '$') sign = at - 1;
    if (at >= 2 && text[at - 1] == '{' && text[at - 2] == '$') sign = at - 2;
    if (sign != std::string_view::npos) {
      const auto q = scan.quoting[sign];
      const bool expanded =
          q == exec::Quoting::None || q == exec::Quoting::Double || q == exec::Quoting::HereDoc;
      const bool rewritten = sign + 2 == at && e < text.size() && text[e] == '}' && word == name;
      if (!expanded || rewritten || (scan.places[sign] & exec::kDelimiter) != 0) continue;
      if (auto err = refs.check(name, at)) return base::fail(err->message());
    } else if ((scan.places[at] & exec::kArithmetic) != 0 &&
               (scan.quoting[at] == exec::Quoting::None ||
                scan.quoting[at] == exec::Quoting::Double)) {
      if (auto err = refs.check(name, at)) return base::fail(err->message());
    }
  }

  // The replacements must leave every other byte read as it was: otherwise a here-document could
  // end elsewhere or a quote close, and the checks above would not describe what runs.
  const auto again = exec::scanShell(out);
  for (std::size_t j = 0; j < out.size(); ++j) {
    const std::size_t k = from[j];
    if (k == std::string_view::npos) continue;
    if (again.quoting[j] != scan.quoting[k] || again.places[j] != scan.places[k]) {
      return base::fail("variable references would change how sh reads the step's text");
    }
  }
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
