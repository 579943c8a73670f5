#include "exec/shell.h"

#include <deque>

#include "base/strings.h"

namespace vorna::exec {

namespace {

enum class Frame : unsigned char { Command, Substitution, Backtick, Double, Param, HereDoc };

struct Level {
  Frame kind;
  std::size_t cmd = kNoCommand;     // the command its text is added to, if any
  std::size_t owner = kNoCommand;   // the command its bytes belong to
  Quoting base = Quoting::None;     // Param: the quoting of the text around it
  int parens = 0;                   // open subshell parentheses of a command level
  std::size_t end = 0, resume = 0;  // HereDoc: where the body ends, where the text goes on
};

bool isCommandLevel(Frame f) {
  return f == Frame::Command || f == Frame::Substitution || f == Frame::Backtick;
}

bool isBlankByte(char c) {
  return c == ' ' || c == '\t' || c == '\n';
}

// Bytes that end an unquoted word.
bool isMeta(char c) {
  return isBlankByte(c) || c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '(' ||
         c == ')';
}

bool isNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The index after the bracket that closes the one at `open`, counting nested ones and passing
// over escapes and single-quoted text; the end of the text when none does. Only used to mark
// where arithmetic and tests reach, never to decide what runs.
std::size_t closing(std::string_view text, std::size_t open, char o, char c) {
  int depth = 0;
  for (std::size_t i = open; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == '\\') {
      ++i;
    } else if (ch == '\'') {
      const auto e = text.find('\'', i + 1);
      if (e == std::string_view::npos) return text.size();
      i = e;
    } else if (ch == o) {
      ++depth;
    } else if (ch == c && --depth == 0) {
      return i + 1;
    }
  }
  return text.size();
}

struct Pending {
  std::string word;
  bool strip = false;    // <<- : leading tabs of the end line do not count
  bool expands = false;  // no quoting in the delimiter
  std::size_t command = kNoCommand;
};

// The delimiter of a here-document operator at i ("<<" not followed by "<"), and the index after
// its word.
std::pair<Pending, std::size_t> delimiterAt(std::string_view text, std::size_t i) {
  Pending p;
  std::size_t j = i + 2;
  if (j < text.size() && text[j] == '-') {
    p.strip = true;
    ++j;
  }
  while (j < text.size() && (text[j] == ' ' || text[j] == '\t')) ++j;
  bool quoted = false;
  while (j < text.size() && !isMeta(text[j])) {
    const char ch = text[j];
    if (ch == '\'') {
      quoted = true;
      auto e = text.find('\'', j + 1);
      if (e == std::string_view::npos) e = text.size();
      p.word.append(text.substr(j + 1, e - j - 1));
      j = e + 1;
    } else if (ch == '"') {
      quoted = true;
      ++j;
      while (j < text.size() && text[j] != '"') {
        if (text[j] == '\\' && j + 1 < text.size() &&
            std::string_view("$`\"\\\n").find(text[j + 1]) != std::string_view::npos) {
          ++j;
        }
        p.word += text[j++];
      }
      ++j;
    } else if (ch == '\\') {
      quoted = true;
      if (j + 1 < text.size()) p.word += text[j + 1];
      j += 2;
    } else {
      p.word += ch;
      ++j;
    }
  }
  p.expands = !quoted;
  return {std::move(p), std::min(j, text.size())};
}

// Where a body that starts at `from` ends (the start of its end line) and where the text goes on
// after that line. The first line equal to the delimiter ends it: where shells differ on joined
// lines, the earlier end lets more of the text be read as commands.
std::pair<std::size_t, std::size_t> bodyEnd(std::string_view text, std::size_t from,
                                            const Pending& p) {
  std::size_t pos = from;
  while (pos < text.size()) {
    const auto eol = text.find('\n', pos);
    const std::size_t lineEnd = eol == std::string_view::npos ? text.size() : eol;
    std::string_view line = text.substr(pos, lineEnd - pos);
    if (p.strip) {
      while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
    }
    if (line == p.word) return {pos, eol == std::string_view::npos ? text.size() : eol + 1};
    pos = lineEnd + 1;
  }
  return {text.size(), text.size()};
}

}  // namespace

ShellText scanShell(std::string_view text) {
  const std::size_t n = text.size();
  ShellText out;
  out.quoting.assign(n, Quoting::None);
  out.places.assign(n, 0);
  out.owner.assign(n, kNoCommand);
  std::vector<char> noHereDoc(n, 0);  // arithmetic where "<<" is a shift
  std::vector<Level> stack;
  std::vector<std::size_t> docFrames;  // positions in stack of here-document bodies
  std::deque<Pending> pending;

  auto begin = [&](std::size_t parent) {
    out.all.push_back(ShellCommand{.text = {}, .quoting = {}, .parent = parent});
    return out.all.size() - 1;
  };
  auto add = [&](std::size_t i, std::size_t len = 1) {
    const std::size_t cmd = stack.back().cmd;
    if (cmd == kNoCommand) return;
    for (std::size_t k = i; k < i + len && k < n; ++k) {
      out.all[cmd].text += text[k];
      out.all[cmd].quoting.push_back(out.quoting[k]);
    }
  };
  auto finish = [&](std::size_t cmd) {
    if (!base::isBlank(out.all[cmd].text)) out.commands.push_back(out.all[cmd].text);
  };
  auto flush = [&] {
    Level& l = stack.back();
    finish(l.cmd);
    const std::size_t parent = out.all[l.cmd].parent;
    const std::size_t next = begin(parent);
    stack.back().cmd = stack.back().owner = next;
  };
  auto enter = [&](Frame kind, Quoting base = Quoting::None) {
    const Level up = stack.back();
    Level l{.kind = kind};
    if (isCommandLevel(kind)) {
      l.cmd = l.owner = begin(up.owner);
    } else {
      l.cmd = up.cmd;
      l.owner = up.owner;
      l.base = base;
    }
    stack.push_back(l);
  };
  auto leave = [&] {
    if (isCommandLevel(stack.back().kind)) finish(stack.back().cmd);
    if (stack.back().kind == Frame::HereDoc) docFrames.pop_back();
    stack.pop_back();
  };
  auto mark = [&](std::size_t from, std::size_t to, unsigned char bits, bool shifts) {
    for (std::size_t k = from; k < to && k < n; ++k) {
      out.places[k] |= bits;
      if (shifts) noHereDoc[k] = 1;
    }
  };
  // The bodies of the pending here-documents, from `pos`: literal ones are marked at once, an
  // expanding one becomes a frame. Returns where scanning goes on.
  auto startBodies = [&](std::size_t pos) {
    while (!pending.empty()) {
      Pending p = std::move(pending.front());
      pending.pop_front();
      const auto [end, resume] = bodyEnd(text, pos, p);
      out.hereDocs.push_back(
          HereDocBody{.command = p.command, .begin = pos, .end = end, .expands = p.expands});
      for (std::size_t k = end; k < resume; ++k) {
        out.quoting[k] = Quoting::HereDocLiteral;
        out.places[k] |= kDelimiter;
        out.owner[k] = p.command;
      }
      if (!p.expands) {
        for (std::size_t k = pos; k < end; ++k) {
          out.quoting[k] = Quoting::HereDocLiteral;
          out.owner[k] = p.command;
        }
        pos = resume;
        continue;
      }
      docFrames.push_back(stack.size());
      stack.push_back(
          Level{.kind = Frame::HereDoc, .owner = p.command, .end = end, .resume = resume});
      return pos;
    }
    return pos;
  };
  auto next = [&](std::size_t i, std::size_t k = 1) { return i + k < n ? text[i + k] : '\0'; };
  // The backslash at i and the byte it escapes; returns the position of that byte.
  auto escaped = [&](std::size_t i, std::size_t owner) {
    out.quoting[i + 1] = Quoting::Escaped;
    out.owner[i + 1] = owner;
    if (next(i) != '\n') add(i, 2);  // a joined line leaves nothing
    return i + 1;
  };
  // The single-quoted text from the quote at i; returns the position of its closing quote (an
  // unclosed one runs to the end).
  auto singleQuoted = [&](std::size_t i, std::size_t owner) {
    std::size_t end = text.find('\'', i + 1);
    if (end == std::string_view::npos) end = n - 1;
    for (std::size_t k = i; k <= end; ++k) {
      out.quoting[k] = Quoting::Single;
      out.owner[k] = owner;
    }
    add(i, end + 1 - i);
    return end;
  };
  // A '#' at i starts a comment when an unquoted separator (or nothing) comes before it; joined
  // lines are passed over.
  auto startsWord = [&](std::size_t i) {
    std::size_t j = i;
    while (j >= 2 && text[j - 1] == '\n' && out.quoting[j - 1] == Quoting::Escaped) j -= 2;
    if (j == 0) return true;
    if (out.quoting[j - 1] != Quoting::None) return false;
    const char p = text[j - 1];
    return isBlankByte(p) || p == ';' || p == '&' || p == '|' || p == '(' || p == ')';
  };
  // "$(", "${" and "$[" at i in text quoted as q; false when i holds a plain '$'.
  auto dollar = [&](std::size_t& i, Quoting q) {
    const char c1 = next(i);
    if (c1 == '(') {
      if (next(i, 2) == '(' && !noHereDoc[i]) {
        mark(i, closing(text, i + 1, '(', ')'), kArithmetic, true);
      }
      out.quoting[i + 1] = q;
      out.owner[i + 1] = stack.back().owner;
      ++i;
      enter(Frame::Substitution);
      return true;
    }
    if (c1 == '{') {
      // A subscript and a substring's offset and length are arithmetic in bash.
      std::size_t j = i + 2;
      if (j < n && (text[j] == '#' || text[j] == '!')) ++j;
      const std::size_t name = j;
      while (j < n && isNameByte(text[j])) ++j;
      if (j == name && j < n &&
          std::string_view("@*#?$!-").find(text[j]) != std::string_view::npos) {
        ++j;
      }
      if (j < n && (out.places[j] & kArithmetic) != 0) {
        // inside an earlier mark already
      } else if (j < n && text[j] == '[') {
        mark(j, closing(text, j, '[', ']'), kArithmetic, false);
      } else if (j + 1 < n && text[j] == ':' &&
                 std::string_view("-=?+").find(text[j + 1]) == std::string_view::npos) {
        mark(j, closing(text, i + 1, '{', '}'), kArithmetic, false);
      }
      out.quoting[i + 1] = q;
      out.owner[i + 1] = stack.back().owner;
      add(i, 2);
      ++i;
      enter(Frame::Param, q);
      return true;
    }
    if (c1 == '[' && !noHereDoc[i]) mark(i, closing(text, i + 1, '[', ']'), kArithmetic, true);
    return false;
  };

  const std::size_t top = begin(kNoCommand);
  stack.push_back(Level{.kind = Frame::Command, .cmd = top, .owner = top});
  for (std::size_t i = 0; i < n; ++i) {
    // An expanding body ends at its end line, whatever is still open inside it.
    while (!docFrames.empty() && i >= stack[docFrames.back()].end) {
      const std::size_t at = docFrames.back();
      const std::size_t resume = stack[at].resume;
      while (stack.size() > at) leave();
      i = startBodies(resume);
    }
    if (i >= n) break;
    const char c = text[i];
    const Level& level = stack.back();
    const Frame kind = level.kind;
    out.owner[i] = level.owner;
    if (kind == Frame::Double || kind == Frame::HereDoc) {
      const Quoting q = kind == Frame::Double ? Quoting::Double : Quoting::HereDoc;
      out.quoting[i] = q;
      const std::string_view escapable = kind == Frame::Double ? "$`\"\\\n" : "$`\\\n";
      if (c == '\\' && i + 1 < n && escapable.find(next(i)) != std::string_view::npos) {
        out.quoting[i + 1] = Quoting::Escaped;
        out.owner[i + 1] = level.owner;
        if (next(i) != '\n') add(i, 2);  // a joined line leaves nothing
        ++i;
      } else if (c == '"' && kind == Frame::Double) {
        add(i);
        leave();
      } else if (c == '`') {
        enter(Frame::Backtick);
      } else if (c == '$' && dollar(i, q)) {
      } else {
        add(i);
      }
      continue;
    }
    if (kind == Frame::Param) {
      out.quoting[i] = level.base;
      if (c == '}') {
        add(i);
        leave();
      } else if (c == '\\' && i + 1 < n) {
        i = escaped(i, level.owner);
      } else if (c == '\'' && level.base == Quoting::None) {
        i = singleQuoted(i, level.owner);
      } else if (c == '"') {
        out.quoting[i] = Quoting::Double;
        add(i);
        enter(Frame::Double);
      } else if (c == '`') {
        enter(Frame::Backtick);
      } else if (c == '$' && dollar(i, level.base)) {
      } else {
        add(i);
      }
      continue;
    }
    switch (c) {
      case '\\':
        if (i + 1 < n) {
          i = escaped(i, level.owner);
        } else {
          add(i);
        }
        break;
      case '\'':
        i = singleQuoted(i, level.owner);
        break;
      case '"':
        out.quoting[i] = Quoting::Double;
        add(i);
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
        if (!dollar(i, Quoting::None)) add(i);
        break;
      case '(':
        // bash reads "((" as arithmetic, other shells as two subshells: the text is marked for
        // the one and its commands read for the other.
        if (next(i) == '(' && !noHereDoc[i]) {
          mark(i, closing(text, i, '(', ')'), kArithmetic, true);
        }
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
      case '[':
        // Marked wherever it stands: elsewhere than at a command's start it is an error anyway.
        if (next(i) == '[' && (i + 2 >= n || isBlankByte(next(i, 2))) &&
            (out.places[i] & (kTest | kArithmetic)) == 0) {
          std::size_t end = n;
          for (std::size_t k = i + 2; k + 1 < n; ++k) {
            if (text[k] == ']' && text[k + 1] == ']' && isBlankByte(text[k - 1]) &&
                (k + 2 >= n || isMeta(text[k + 2]))) {
              end = k + 2;
              break;
            }
          }
          // Both sides of a numeric comparison are evaluated as arithmetic.
          const std::string_view inside = text.substr(i, end - i);
          bool numeric = false;
          for (std::string_view op : {"-eq", "-ne", "-lt", "-le", "-gt", "-ge"}) {
            for (auto at = inside.find(op); at != std::string_view::npos;
                 at = inside.find(op, at + 1)) {
              const std::size_t after = at + op.size();
              numeric = numeric || (isBlankByte(inside[at - 1]) &&
                                    (after >= inside.size() || isBlankByte(inside[after])));
            }
          }
          mark(i, end, numeric ? kArithmetic : kTest, false);
        }
        add(i);
        break;
      case '<':
        if (next(i) == '<' && !noHereDoc[i]) {
          if (next(i, 2) == '<') {  // a here-string
            add(i, 3);
            i += 2;
            break;
          }
          auto [p, wordEnd] = delimiterAt(text, i);
          const std::size_t op = p.strip ? 3 : 2;
          p.command = level.cmd;
          if (!p.word.empty() || !p.expands) {
            mark(i, wordEnd, kDelimiter, false);
            pending.push_back(std::move(p));
          }
          add(i, op);
          i += op - 1;
          break;
        }
        add(i);
        break;
      case '&':
      case '|':
        // ">&2", "<&0" and ">|" are redirections, not command boundaries.
        if (i > 0 && (text[i - 1] == '>' || text[i - 1] == '<')) {
          add(i);
        } else {
          flush();
        }
        break;
      case ';':
        flush();
        break;
      case '\n':
        flush();
        if (!pending.empty()) i = startBodies(i + 1) - 1;
        break;
      case '#':
        // Arithmetic knows no comments: what follows is still read there.
        if (startsWord(i) && !noHereDoc[i]) {
          std::size_t end = text.find('\n', i);
          if (end == std::string_view::npos) end = n;
          for (std::size_t k = i; k < end; ++k) {
            out.quoting[k] = Quoting::Comment;
            out.owner[k] = level.owner;
          }
          i = end - 1;
        } else {
          add(i);
        }
        break;
      default:
        add(i);
    }
  }
  while (!stack.empty()) leave();
  return out;
}

std::vector<ShellWord> shellWords(const ShellCommand& command) {
  const std::string& t = command.text;
  const auto& q = command.quoting;
  std::vector<ShellWord> words;
  ShellWord w;
  bool inWord = false, quotedPart = false;
  // An unquoted [ with a ] after it, or a { with a , or .. and then a } after it, in one word.
  bool bracket = false, brace = false, braceSep = false;
  auto end = [&] {
    if (inWord) words.push_back(std::move(w));
    w = {};
    inWord = quotedPart = bracket = brace = braceSep = false;
  };
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char ch = t[i];
    switch (q[i]) {
      case Quoting::Single:
        inWord = quotedPart = true;
        if (ch != '\'') w.text += ch;
        continue;
      case Quoting::Double:
        inWord = quotedPart = true;
        if (ch == '"') continue;
        if (ch == '\\' && i + 1 < t.size() && q[i + 1] == Quoting::Escaped) {
          w.text += t[++i];
          continue;
        }
        w.text += ch;
        continue;
      case Quoting::None:
        break;
      default:
        inWord = true;
        w.text += ch;
        continue;
    }
    if (isBlankByte(ch)) {
      end();
    } else if (ch == '\\') {
      inWord = quotedPart = true;
      if (i + 1 < t.size()) w.text += t[++i];
    } else if (ch == '<' || ch == '>') {
      // A file descriptor number (or bash's {name}) just before the operator is part of it.
      const bool fd = inWord && !quotedPart && !w.text.empty() &&
                      (w.text.find_first_not_of("0123456789") == std::string::npos ||
                       (w.text.front() == '{' && w.text.back() == '}'));
      std::string op = fd ? std::move(w.text) : std::string();
      if (!fd) end();
      w = {};
      inWord = quotedPart = false;
      op += ch;
      auto more = [&](std::string_view set) {
        if (i + 1 < t.size() && q[i + 1] == Quoting::None && set.find(t[i + 1]) != set.npos) {
          op += t[++i];
          return true;
        }
        return false;
      };
      if (ch == '<') {
        if (more("<")) {
          more("<-");
        } else {
          more(">&");
        }
      } else {
        more(">|&");
      }
      words.push_back(ShellWord{.text = std::move(op), .redirection = true, .pattern = false});
    } else {
      inWord = true;
      if (ch == '*' || ch == '?' || (ch == ']' && bracket) || (ch == '}' && brace && braceSep)) {
        w.pattern = true;
      }
      if (ch == '[') bracket = true;
      if (ch == '{') brace = true;
      if (brace && (ch == ',' || (ch == '.' && i + 1 < t.size() && t[i + 1] == '.'))) {
        braceSep = true;
      }
      w.text += ch;
    }
  }
  end();
  return words;
}

}  // namespace vorna::exec
