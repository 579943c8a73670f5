#include "policy/policy.h"

#include <algorithm>
#include <array>
#include <deque>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "exec/exec.h"
#include "exec/shell.h"
#include "platform/platform.h"

namespace vorna::policy {

namespace {

constexpr std::string_view kEscalation[] = {
    "sudo ", "sudo\t", "pkexec ", "runas ", "Start-Process -Verb RunAs",
};

constexpr std::string_view kRefused = "plan-initiated privilege escalation is forbidden: ";

// Programs whose purpose is to run something with other rights or another root.
constexpr std::string_view kEscalationPrograms[] = {
    "sudo", "su", "doas", "pkexec", "runuser", "setpriv", "chroot", "runas",
};

// A program that starts the program named by a later word, and the words it takes for itself:
// short options that take a value, long options that take a value (when not given with "=";
// unused places empty), operands before the program, and whether NAME=value words come before it.
struct Wrapper {
  std::string_view name{};
  std::string_view shortWithValue{};
  std::array<std::string_view, 3> longWithValue{};
  int operands = 0;
  bool assignments = false;
};

constexpr Wrapper kWrappers[] = {
    {.name = "env",
     .shortWithValue = "uCSP",
     .longWithValue = {"unset", "chdir", "split-string"},
     .assignments = true},
    {.name = "nice", .shortWithValue = "n", .longWithValue = {"adjustment"}},
    {.name = "nohup"},
    {.name = "timeout",
     .shortWithValue = "sk",
     .longWithValue = {"signal", "kill-after"},
     .operands = 1},
    {.name = "stdbuf", .shortWithValue = "ioe", .longWithValue = {"input", "output", "error"}},
    {.name = "setsid"},
    {.name = "busybox"},
    {.name = "command"},
    {.name = "exec", .shortWithValue = "a"},
};

// The line lower-cased for matching ASCII phrases. Besides ASCII letters only two characters
// lower-case into ASCII: KELVIN SIGN (to "k") and LATIN CAPITAL LETTER I WITH DOT ABOVE (to "i").
// Every other character's lower case is outside ASCII and cannot be part of a phrase, so it is
// kept as it is.
std::string lowerForMatch(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto d = base::decodeRune(s);
    if (d.valid && d.rune == 0x212A) {
      out += 'k';
    } else if (d.valid && d.rune == 0x130) {
      out += 'i';
    } else if (d.rune < 0x80 && d.valid) {
      char c = static_cast<char>(d.rune);
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    } else {
      out.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

bool isSep(char c) {
  return c == '/' || c == '\\';
}

// The name a program word is compared by: its base name lower-cased, without ".exe".
std::string programName(std::string_view word);

bool isEscalationProgram(std::string_view word) {
  const std::string name = programName(word);
  for (auto p : kEscalationPrograms) {
    if (name == p) return true;
  }
  return false;
}

const Wrapper* wrapperOf(std::string_view word) {
  const std::string name = programName(word);
  for (const auto& w : kWrappers) {
    if (name == w.name) return &w;
  }
  return nullptr;
}

// The words of env's -S value, split on white space; quotes and backslashes are dropped, which
// is at least as eager as env's own splitting to bring a word together.
std::vector<std::string> splitEnvString(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else if (c != '\'' && c != '"' && c != '\\') {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

base::Error escalation(std::string_view word) {
  return base::Error(std::string(kRefused) + "program " + programName(word));
}

// A word of a command as the screen follows it.
struct Word {
  std::string text;
  bool pattern = false;  // sh would expand it as a file name pattern
};

base::Error unscreenable(std::string_view word) {
  return base::Error("command not screened: the program word " + base::quote(std::string(word)) +
                     " is a file name pattern");
}

// Takes the wrapper's own words off the front of rest, leaving its program first. Every word the
// wrapper takes as a value or operand is screened too, so that a parse that differs from the
// wrapper's own cannot let an escalation program slip through as a "value".
base::MaybeError skipWrapperWords(const Wrapper& w, std::deque<Word>& rest) {
  auto takeValue = [&](std::string value, bool split) -> base::MaybeError {
    if (isEscalationProgram(value)) return escalation(value);
    if (split) {
      auto words = splitEnvString(value);
      for (auto it = words.rbegin(); it != words.rend(); ++it) rest.push_front(Word{*it});
    }
    return std::nullopt;
  };
  while (!rest.empty()) {
    std::string word = rest.front().text;
    if (word == "--") {
      rest.pop_front();
      break;
    }
    if (word == "-" && w.assignments) {  // env's old spelling of -i
      rest.pop_front();
      continue;
    }
    if (word.size() < 2 || word[0] != '-') break;
    rest.pop_front();
    if (word.starts_with("--")) {
      const auto eq = word.find('=');
      const std::string name = word.substr(2, eq == std::string::npos ? eq : eq - 2);
      // Long options may be abbreviated to any prefix.
      bool takesValue = false, splits = false;
      for (auto opt : w.longWithValue) {
        if (!opt.empty() && !name.empty() && opt.starts_with(name)) {
          takesValue = true;
          splits = splits || opt == "split-string";
        }
      }
      if (eq != std::string::npos) {
        if (auto err = takeValue(word.substr(eq + 1), splits && w.assignments)) return err;
      } else if (takesValue && !rest.empty()) {
        std::string value = rest.front().text;
        rest.pop_front();
        if (auto err = takeValue(std::move(value), splits && w.assignments)) return err;
      }
      continue;
    }
    for (std::size_t i = 1; i < word.size(); ++i) {
      if (w.shortWithValue.find(word[i]) == std::string_view::npos) continue;
      const bool split = word[i] == 'S' && w.assignments;
      std::string value = word.substr(i + 1);
      if (value.empty() && !rest.empty()) {
        value = rest.front().text;
        rest.pop_front();
      }
      if (auto err = takeValue(std::move(value), split)) return err;
      break;
    }
  }
  for (int i = 0; i < w.operands && !rest.empty(); ++i) {
    if (isEscalationProgram(rest.front().text)) return escalation(rest.front().text);
    rest.pop_front();
  }
  while (w.assignments && !rest.empty() && rest.front().text.find('=') != std::string::npos) {
    rest.pop_front();
  }
  return std::nullopt;
}

// Follows rest through the wrappers, screening every program word met, and leaves the words of
// the last program (that program first) in rest.
base::MaybeError followWrappers(std::deque<Word>& rest) {
  while (!rest.empty()) {
    const Word& program = rest.front();
    if (program.pattern) return unscreenable(program.text);
    if (isEscalationProgram(program.text)) return escalation(program.text);
    const Wrapper* w = wrapperOf(program.text);
    if (w == nullptr) return std::nullopt;
    rest.pop_front();
    if (auto err = skipWrapperWords(*w, rest)) return err;
  }
  return std::nullopt;
}

std::string programName(std::string_view word) {
  std::string name = lowerForMatch(baseName(word));
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  return name;
}

bool isControl(char32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F);
}

// Words before a command's program that sh reads as grammar rather than as the program.
constexpr std::string_view kShellKeywords[] = {
    "if", "then", "else", "elif", "fi", "do", "done", "while", "until", "!", "{", "}", "time",
};

bool isShellKeyword(std::string_view word) {
  for (auto k : kShellKeywords) {
    if (word == k) return true;
  }
  return false;
}

// NAME=value before a program sets its environment.
bool isAssignment(std::string_view word) {
  const auto eq = word.find('=');
  if (eq == 0 || eq == std::string_view::npos) return false;
  for (std::size_t i = 0; i < eq; ++i) {
    const char c = word[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

// Shells, whose -c operand and standard input are shell text.
constexpr std::string_view kShells[] = {
    "sh", "bash", "dash", "zsh", "ksh", "ksh93", "mksh", "pdksh", "ash", "yash", "posh",
};

// Programs and built-ins that read (some of) their arguments as program text: shells and their
// built-ins that run text, interpreters that take a program on the command line, and programs
// that run a command line they are given.
constexpr std::string_view kCodeReaders[] = {
    "eval",      "trap",    "alias",  "builtin",  "awk",         "gawk",   "mawk",       "nawk",
    "sed",       "gsed",    "perl",   "ruby",     "irb",         "node",   "nodejs",     "deno",
    "bun",       "php",     "tclsh",  "wish",     "expect",      "pwsh",   "powershell", "cmd",
    "osascript", "rscript", "r",      "julia",    "dc",          "m4",     "xargs",      "watch",
    "ssh",       "flock",   "script", "parallel", "systemd-run", "at",     "batch",      "screen",
    "tmux",      "su",      "sudo",   "doas",     "runuser",     "pkexec", "gdb",        "vim",
    "vi",        "nvim",    "ex",     "emacs",    "make",
};
// Name prefixes of interpreters that come in versions (python3.11, lua5.4, pypy3).
constexpr std::string_view kCodeReaderPrefixes[] = {"python", "pypy", "lua", "perl", "ruby", "php"};

bool isShell(std::string_view name) {
  for (auto s : kShells) {
    if (name == s) return true;
  }
  return false;
}

// The words a program of a shell command sees: redirections (with their targets) left out, and
// the keywords and NAME=value words before the program. here-strings collects the targets of
// "<<<", the text a program reads as its input.
std::deque<Word> programWords(const exec::ShellCommand& command,
                              std::vector<std::string>* hereStrings = nullptr) {
  std::deque<Word> words;
  bool target = false;
  bool hereString = false;
  for (auto& w : exec::shellWords(command)) {
    if (w.redirection) {
      target = true;
      hereString = w.text.ends_with("<<<");
      continue;
    }
    if (target) {
      if (hereString && hereStrings != nullptr) hereStrings->push_back(w.text);
      target = false;
      continue;
    }
    if (words.empty() && !w.pattern && (isShellKeyword(w.text) || isAssignment(w.text))) continue;
    words.push_back(Word{std::move(w.text), w.pattern});
  }
  return words;
}

constexpr int kMaxShellDepth = 8;

base::MaybeError screenShellText(std::string_view text, int depth);

// The texts a shell command hands to a nested shell as program text: every operand after an
// option word holding "c" (which operand -c takes depends on the other options, so all are).
std::vector<std::string> shellOperands(const std::deque<Word>& words) {
  std::vector<std::string> out;
  bool c = false;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string& w = words[i].text;
    const bool option = w.size() > 1 && (w[0] == '-' || w[0] == '+') && !w.starts_with("--");
    if (option && w.find('c') != std::string::npos) c = true;
    if (c && !option) out.push_back(w);
  }
  return out;
}

base::MaybeError screenShellText(std::string_view text, int depth) {
  if (depth > kMaxShellDepth) {
    return base::Error("command not screened: shells nested more than " +
                       std::to_string(kMaxShellDepth) + " deep");
  }
  if (auto err = RefuseEscalation(text)) return err;
  if (auto err = RefuseControlCharacters(text, {.allowLineBreaks = true})) return err;
  const auto scan = exec::scanShell(text);
  std::vector<bool> shell(scan.all.size(), false);
  for (std::size_t i = 0; i < scan.all.size(); ++i) {
    const auto& command = scan.all[i];
    if (base::isBlank(command.text)) continue;
    // Joined lines can bring a phrase together.
    if (auto err = RefuseEscalation(command.text)) return err;
    std::vector<std::string> hereStrings;
    auto words = programWords(command, &hereStrings);
    if (auto err = followWrappers(words)) return err;
    if (words.empty() || !isShell(programName(words.front().text))) continue;
    shell[i] = true;
    for (const auto& inner : shellOperands(words)) {
      if (auto err = screenShellText(inner, depth + 1)) return err;
    }
    for (const auto& inner : hereStrings) {
      if (auto err = screenShellText(inner, depth + 1)) return err;
    }
  }
  // A here-document a shell reads is a script.
  for (const auto& doc : scan.hereDocs) {
    if (doc.command >= shell.size() || !shell[doc.command]) continue;
    if (auto err = screenShellText(text.substr(doc.begin, doc.end - doc.begin), depth + 1)) {
      return err;
    }
  }
  return std::nullopt;
}

}  // namespace

base::MaybeError RefuseControlCharacters(std::string_view line, ControlOptions opts) {
  while (!line.empty()) {
    auto d = base::decodeRune(line);
    // Tab separates words as a space does (exec::splitFields), so it hides nothing.
    const bool lineBreak = d.rune == U'\n' || d.rune == U'\r';
    if (d.valid && isControl(d.rune) && d.rune != U'\t' && !(opts.allowLineBreaks && lineBreak)) {
      return base::Error(std::string(kRefused) + "control character " +
                         base::quote(std::string(line.substr(0, d.size))) + " in the command line");
    }
    line.remove_prefix(d.size);
  }
  return std::nullopt;
}

base::MaybeError RefuseEscalatingProgram(const std::vector<std::string>& fields) {
  std::deque<Word> rest;
  for (const auto& f : fields) rest.push_back(Word{f});
  return followWrappers(rest);
}

base::MaybeError ScreenCommandLine(std::string_view line) {
  if (auto err = RefuseEscalation(line)) return err;
  if (auto err = RefuseControlCharacters(line)) return err;
  return RefuseEscalatingProgram(exec::splitFields(line));
}

base::MaybeError ScreenShellText(std::string_view text) {
  return screenShellText(text, 0);
}

ArgumentUse argumentUse(const exec::ShellCommand& command) {
  auto words = programWords(command);
  // A command the screen refuses is not run; to the question it reads code.
  if (followWrappers(words)) return {.reading = Reading::Code, .program = "?"};
  if (words.empty()) return {};
  const std::string name = programName(words.front().text);
  if (name == "let") return {.reading = Reading::Arithmetic, .program = name};
  if (name == "declare" || name == "typeset" || name == "local") {
    for (const auto& w : words) {
      if (w.text.size() > 1 && w.text[0] == '-' && w.text.find('i') != std::string::npos) {
        return {.reading = Reading::Arithmetic, .program = name};
      }
    }
  }
  bool code = isShell(name);
  for (auto c : kCodeReaders) code = code || name == c;
  for (auto p : kCodeReaderPrefixes) code = code || name.starts_with(p);
  if (name == "find") {
    for (const auto& w : words) {
      code = code || w.text == "-exec" || w.text == "-execdir" || w.text == "-ok" ||
             w.text == "-okdir";
    }
  }
  if (code) return {.reading = Reading::Code, .program = name};
  return {};
}

base::MaybeError RefuseEscalation(std::string_view line) {
  const std::string lower = lowerForMatch(line);
  // A phrase's space also matches a tab, which splits words alike; the exact spelling is looked
  // for first, so a line that holds one names it.
  std::string spaced = lower;
  std::replace(spaced.begin(), spaced.end(), '\t', ' ');
  for (std::string_view text : {std::string_view(lower), std::string_view(spaced)}) {
    for (auto phrase : kEscalation) {
      if (text.find(base::asciiLower(phrase)) != std::string_view::npos) {
        return base::Error("plan-initiated privilege escalation is forbidden: " +
                           std::string(phrase));
      }
    }
  }
  return std::nullopt;
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && isSep(path.back())) path.remove_suffix(1);
  // Drop a volume name: a drive letter with its colon, or a \\server\share prefix.
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    path.remove_prefix(2);
  } else if (path.size() >= 5 && isSep(path[0]) && isSep(path[1]) && !isSep(path[2]) &&
             path[2] != '.') {
    std::size_t n = 3;
    while (n < path.size() && !isSep(path[n])) ++n;  // server
    if (n + 1 < path.size() && !isSep(path[n + 1])) {
      ++n;
      while (n < path.size() && !isSep(path[n])) ++n;  // share
      path.remove_prefix(n);
    }
  }
  std::size_t i = path.size();
  while (i > 0 && !isSep(path[i - 1])) --i;
  path.remove_prefix(i);
  if (path.empty()) return "\\";
  return std::string(path);
}

base::MaybeError AllowedCommands(const std::vector<std::string>& allowed, std::string_view command,
                                 std::string_view workdir) {
  if (allowed.empty()) return std::nullopt;
  std::string base = baseName(base::trimSpace(command));
  if (base != ".") {
    std::optional<base::Result<std::string>> program;  // resolved on the first entry that needs it
    for (const auto& entry : allowed) {
      if (baseName(entry) == entry) {
        if (entry == base) return std::nullopt;
        continue;
      }
      if (!program) program = platform::resolveProgram(command, workdir);
      if (!*program) continue;
      auto path = platform::resolveProgram(entry, workdir);
      if (path && *path == **program) return std::nullopt;
    }
  }
  return base::Error("command not allowed: " + base);
}

}  // namespace vorna::policy
