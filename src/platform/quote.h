// How a Windows program reads its command line back into arguments, from the writing side: for
// the launcher (wide text) and for the service's registered command line (UTF-8) alike; and which
// files Windows hands to cmd.exe instead, whose reading of a command line no quoting can master;
// and how a POSIX shell reads a word back, for commands printed for an operator to type.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace vorna::platform {

// One argument as the standard readers (CommandLineToArgvW, the Microsoft C runtime) read it
// back unchanged: as it is when it is not empty and holds no space, tab, line feed, vertical tab
// or double quote; otherwise in double quotes, with each quote preceded by a backslash and the
// backslashes that precede a quote or the closing quote doubled. Only ASCII characters count, so
// UTF-8 and UTF-16 text are quoted alike.
template <class Char>
std::basic_string<Char> quoteWindowsArgument(std::basic_string_view<Char> arg) {
  constexpr Char kQuote = '"';
  constexpr Char kBackslash = '\\';
  constexpr Char kSpecial[] = {' ', '\t', '\n', '\v', '"', 0};
  if (!arg.empty() && arg.find_first_of(kSpecial) == std::basic_string_view<Char>::npos) {
    return std::basic_string<Char>(arg);
  }
  std::basic_string<Char> out(1, kQuote);
  std::size_t backslashes = 0;
  for (Char c : arg) {
    if (c == kBackslash) {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only right before a quote: there each one is doubled and the
    // quote gets one of its own.
    out.append(c == kQuote ? 2 * backslashes + 1 : backslashes, kBackslash);
    backslashes = 0;
    out += c;
  }
  // Before the closing quote they are doubled too, so that it stays a closing quote.
  out.append(2 * backslashes, kBackslash);
  out += kQuote;
  return out;
}

// One argument as a POSIX shell reads it back unchanged: as it is when it is not empty and holds
// only letters, digits and @%+=:,./_-; otherwise in single quotes, each single quote written as
// '\'' (close, escaped quote, reopen).
inline std::string quotePosixShellArgument(std::string_view arg) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
  };
  if (!arg.empty() && std::all_of(arg.begin(), arg.end(), plain)) return std::string(arg);
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

namespace quote_detail {

inline bool endsInBatchExtension(std::string_view name) {
  // The file system drops trailing dots and spaces from a name: "x.cmd. ." opens x.cmd.
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  if (name.size() < 4) return false;
  std::string ext(name.substr(name.size() - 4));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext == ".bat" || ext == ".cmd";
}

}  // namespace quote_detail

// Whether Windows would start the file at `path` (UTF-8) through cmd.exe: a batch file, named
// ".bat" or ".cmd" in any case, also behind the trailing dots and spaces the file system ignores
// and before any colon of an alternate stream's name ("x.cmd:s", "x.txt:s.cmd:$DATA"). cmd.exe
// reads the command line again by rules of its own, where `&`, `|` and `^` start other commands
// and `%NAME%` expands even inside quotes, with no escape on a /c line: no argument can be passed
// to it safely, so the launcher starts no such file.
inline bool isBatchFile(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':') path.remove_prefix(2);  // the drive
  if (auto sep = path.find_last_of("\\/"); sep != std::string_view::npos) {
    path.remove_prefix(sep + 1);
  }
  for (auto colon = path.find(':'); colon != std::string_view::npos;
       colon = path.find(':', colon + 1)) {
    if (quote_detail::endsInBatchExtension(path.substr(0, colon))) return true;
  }
  return quote_detail::endsInBatchExtension(path);
}

}  // namespace vorna::platform
