// How `sh` reads a text, as far as quoting, command boundaries, here-documents and arithmetic go:
// a small scanner for the workflow executor, which rewrites variable references by where they
// sit, and for the escalation screen, which looks at the program of every command.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::exec {

// The quoting a byte of a shell text sits in.
enum class Quoting : unsigned char {
  None,            // unquoted (also inside $( ) and backticks, which start afresh)
  Double,          // inside "…"
  Single,          // inside '…', the quotes included
  Escaped,         // the byte after an escaping backslash
  Comment,         // from a '#' that starts a word to the end of its line
  HereDoc,         // the body of a here-document that sh expands ($, ` and \ act as in "…")
  HereDocLiteral,  // the body of a here-document whose delimiter is quoted, and every end line
};

// What reads a byte beyond its quoting (bits of ShellText::places).
inline constexpr unsigned char kArithmetic = 1;  // $(( )), $[ ], (( )), a ${ } subscript or
                                                 // offset, a [[ ]] with a numeric comparison
inline constexpr unsigned char kTest = 2;        // any other [[ ]]
inline constexpr unsigned char kDelimiter = 4;   // a here-document's delimiter word or end line

inline constexpr std::size_t kNoCommand = static_cast<std::size_t>(-1);

struct ShellCommand {
  std::string text;                 // as written, nested commands left out, continuations joined
  std::vector<Quoting> quoting;     // one entry per byte of text
  std::size_t parent = kNoCommand;  // the command whose words take this one's output ($( ), ``)
};

struct HereDocBody {
  std::size_t command = kNoCommand;  // the command whose input it is
  std::size_t begin = 0, end = 0;    // the body's bytes, its end line excluded
  bool expands = false;              // the delimiter was not quoted
};

struct ShellText {
  std::vector<Quoting> quoting;       // one entry per byte of the text
  std::vector<unsigned char> places;  // one entry per byte: kArithmetic, kTest, kDelimiter
  std::vector<std::size_t> owner;     // one entry per byte: the entry of `all` it belongs to
  std::vector<ShellCommand> all;      // every command, blank ones too, in the order they began
  std::vector<std::string> commands;  // the non-blank commands' texts, in the order they ended
  std::vector<HereDocBody> hereDocs;  // in the order sh reads them
};

// Follows single and double quotes, backslash escapes (outside single quotes; inside double quotes
// and expanding here-document bodies only before $ ` " \ and a line feed; a backslash before a
// line feed joins the lines), comments, ${ } expansions, and $( … ) and backticks nested inside
// unquoted or double-quoted text. Commands end at ; & | ( ) and line feeds; a nested $( … ) or
// backtick command is a command of its own and leaves an empty place in the one around it.
// Here-documents (<<WORD, <<-WORD, quoted delimiters, several on one line) have their bodies
// read as sh reads them, after the line that names them. Where shells differ, the reading that
// finds more commands wins: `(( ))` is also read as two nested subshells. Not modelled:
// backslashed backticks that nest commands inside backticks, case patterns and other words the
// grammar gives a meaning by position. Pure; linear in the text.
ShellText scanShell(std::string_view text);

struct ShellWord {
  std::string text;          // quotes and escapes removed
  bool redirection = false;  // an operator such as 2> or <<-, its file descriptor included
  bool pattern = false;      // holds an unquoted * or ?, a [ … ] or a { , } sh expands
};

// The words of one command as sh splits them: unquoted blanks separate, quotes and escapes are
// removed, and each redirection operator is a word of its own (its target is the next word).
std::vector<ShellWord> shellWords(const ShellCommand& command);

}  // namespace vorna::exec
