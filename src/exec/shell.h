// How `sh` reads a text, as far as quoting and command boundaries go: a small scanner for the
// workflow executor, which rewrites variable references by their quoting, and for the escalation
// screen, which looks at the program of every command.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorna::exec {

// The quoting a byte of a shell text sits in.
enum class Quoting : unsigned char {
  None,     // unquoted (also inside $( ) and backticks, which start afresh)
  Double,   // inside "…"
  Single,   // inside '…', the quotes included
  Escaped,  // the byte after an escaping backslash
  Comment,  // from a '#' that starts a word to the end of its line
};

struct ShellText {
  std::vector<Quoting> quoting;       // one entry per byte of the text
  std::vector<std::string> commands;  // each simple command's text, non-blank ones only
};

// Follows single and double quotes, backslash escapes (outside single quotes; inside double quotes
// only before $ ` " \ and a line feed), comments, and $( … ) and backticks nested inside unquoted
// or double-quoted text. Commands end at ; & | ( ) and line feeds; a nested $( … ) or backtick
// command is a command of its own and leaves an empty place in the one around it. Not modelled:
// here-documents (their bodies read as ordinary lines), quotes inside ${…} expansions, backslashed
// backticks that nest commands inside backticks, case patterns and other words the grammar gives a
// meaning by position. Pure; linear in the text.
ShellText scanShell(std::string_view text);

}  // namespace vorna::exec
