#include "exec/shell.h"

#include "base/strings.h"

namespace vorna::exec {

namespace {

enum class Frame : unsigned char { Command, Substitution, Backtick, Double };

struct Level {
  Frame kind;
  int parens = 0;  // open subshell parentheses of a command level
};

bool startsWord(std::string_view text, std::size_t i) {
  if (i == 0) return true;
  const char p = text[i - 1];
  return p == ' ' || p == '\t' || p == '\n' || p == ';' || p == '&' || p == '|' || p == '(' ||
         p == ')';
}

}  // namespace

ShellText scanShell(std::string_view text) {
  ShellText out;
  out.quoting.assign(text.size(), Quoting::None);
  std::vector<Level> stack{{Frame::Command}};
  std::vector<std::string> open(1);  // the command read at each command level, innermost last
  auto flush = [&] {
    if (!base::isBlank(open.back())) out.commands.push_back(open.back());
    open.back().clear();
  };
  auto enter = [&](Frame kind) {
    stack.push_back({kind});
    if (kind != Frame::Double) open.emplace_back();
  };
  auto leave = [&] {
    if (stack.back().kind != Frame::Double) {
      flush();
      open.pop_back();
    }
    stack.pop_back();
  };
  auto next = [&](std::size_t i) { return i + 1 < text.size() ? text[i + 1] : '\0'; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const Frame kind = stack.back().kind;
    if (kind == Frame::Double) {
      out.quoting[i] = Quoting::Double;
      if (c == '\\' && std::string_view("$`\"\\\n").find(next(i)) != std::string_view::npos) {
        open.back() += text.substr(i, 2);
        out.quoting[++i] = Quoting::Escaped;
      } else if (c == '"') {
        open.back() += c;
        leave();
      } else if (c == '`') {
        enter(Frame::Backtick);
      } else if (c == '$' && next(i) == '(') {
        out.quoting[++i] = Quoting::Double;
        enter(Frame::Substitution);
      } else {
        open.back() += c;
      }
      continue;
    }
    switch (c) {
      case '\\':
        open.back() += text.substr(i, 2);
        if (i + 1 < text.size()) out.quoting[++i] = Quoting::Escaped;
        break;
      case '\'': {
        std::size_t end = text.find('\'', i + 1);
        if (end == std::string_view::npos) end = text.size() - 1;
        for (std::size_t k = i; k <= end; ++k) out.quoting[k] = Quoting::Single;
        open.back() += text.substr(i, end + 1 - i);
        i = end;
        break;
      }
      case '"':
        out.quoting[i] = Quoting::Double;
        open.back() += c;
        enter(Frame::Double);
        break;
      case '`':
        if (kind == Frame::Backtick) {
          leave();
        } else {
          enter(Frame::Backtick);
        }
        break;
      case '$':
        if (next(i) == '(') {
          ++i;
          enter(Frame::Substitution);
        } else {
          open.back() += c;
        }
        break;
      case '(':
        ++stack.back().parens;
        flush();
        break;
      case ')':
        if (stack.back().parens > 0) {
          --stack.back().parens;
          flush();
        } else if (kind == Frame::Substitution) {
          leave();
        } else {
          flush();
        }
        break;
      case '&':
      case '|':
        // ">&2", "<&0" and ">|" are redirections, not command boundaries.
        if (i > 0 && (text[i - 1] == '>' || text[i - 1] == '<')) {
          open.back() += c;
        } else {
          flush();
        }
        break;
      case ';':
      case '\n':
        flush();
        break;
      case '#':
        if (startsWord(text, i)) {
          std::size_t end = text.find('\n', i);
          if (end == std::string_view::npos) end = text.size();
          for (std::size_t k = i; k < end; ++k) out.quoting[k] = Quoting::Comment;
          i = end - 1;
        } else {
          open.back() += c;
        }
        break;
      default:
        open.back() += c;
    }
  }
  while (!open.empty()) {
    flush();
    open.pop_back();
  }
  return out;
}

}  // namespace vorna::exec
