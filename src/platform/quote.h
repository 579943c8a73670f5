// How a Windows program reads its command line back into arguments, from the writing side: for
// the launcher (wide text) and for the service's registered command line (UTF-8) alike.
#pragma once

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

}  // namespace vorna::platform
