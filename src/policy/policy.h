// The command policy: no privilege escalation, and an optional allow-list of programs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "exec/shell.h"

namespace vorna::policy {

// An error naming the first escalation phrase found anywhere in the line (case-insensitive, no
// tokenising; a tab matches a phrase's space when no phrase is found as written), or none.
base::MaybeError RefuseEscalation(std::string_view line);

// The escalation screen also looks at what a line will run. These refusals share the message
// prefix of RefuseEscalation. The screen catches mistakes in plans; it is no sandbox: a program
// that is allowed to run can still start anything it likes.

struct ControlOptions {
  bool allowLineBreaks = false;  // line feed and carriage return pass (shell texts)
};

// Refuses a line holding a control character (C0, DEL or C1; line feed and carriage return
// included unless allowed): what runs would differ from what a reader of the line sees. Tab
// passes: it separates words as a space does, for the command-line splitter and for sh alike.
base::MaybeError RefuseControlCharacters(std::string_view line, ControlOptions opts = {});

// Refuses a split command line (program first, already unquoted) whose program is an escalation
// program: sudo, su, doas, pkexec, runuser, setpriv, chroot or runas, by base name in any letter
// case, with or without ".exe". Behind the wrappers env (its options and NAME=value words,
// -S split), nice, nohup, timeout (its options and duration), stdbuf, setsid, busybox, command
// and exec, the program they start is screened the same way, as is every word such a wrapper
// takes for itself.
base::MaybeError RefuseEscalatingProgram(const std::vector<std::string>& fields);

// The screen of one plain step's line, before it runs: the escalation phrases anywhere in the
// line, then no control characters but tab, then the program that the split line runs
// (exec::splitFields, behind wrappers such as env or timeout) must not be an escalation program.
base::MaybeError ScreenCommandLine(std::string_view line);

// The same screen over a text that `sh -c` runs (a workflow step): the phrases over the raw text
// and over each command with its joined lines, control characters other than tab, line feed and
// carriage return, and the program of every command exec::scanShell finds (each line's, each one
// after ; & | ( ), each nested $( ) or backtick command), after shell keywords (if, then, do, !,
// {, …), NAME=value words and redirections (2>/dev/null, <in, >&2, …). A program word that sh
// would expand as a file name pattern (* ? [ ] or { , }) is refused: what it names is not known
// here. What a shell among the programs is given as text (its -c operands, a here-document or
// here-string it reads) is screened the same way, up to 8 shells deep. A screen, not a sandbox:
// text built at run time (a program word read from a variable, a script piped into sh) is not
// seen.
base::MaybeError ScreenShellText(std::string_view text);

// How a shell command's program reads its arguments.
enum class Reading : unsigned char {
  Data,        // as words (most programs)
  Code,        // as program text: shells, eval, trap, awk, sed, perl, python, ssh, xargs, find
               // with -exec, … (behind wrappers such as env or timeout)
  Arithmetic,  // as arithmetic: let, and declare, typeset or local with -i
};
struct ArgumentUse {
  Reading reading = Reading::Data;
  std::string program;  // the program's name as compared, for messages
};
ArgumentUse argumentUse(const exec::ShellCommand& command);

// None when the allow-list is empty or holds an entry that names the command; otherwise
// "command not allowed: %s" with the command's base name. A bare entry ("ls") names every
// command with that base name. An entry with a directory ("/usr/bin/ls") names only the program
// at that path: the command is resolved as the launcher would run it from `workdir`
// (platform::resolveProgram, through PATH for a bare name) and the cleaned absolute paths must be
// equal, so "./ls" in the working directory is not "/usr/bin/ls". Links are not followed.
base::MaybeError AllowedCommands(const std::vector<std::string>& allowed, std::string_view command,
                                 std::string_view workdir = {});

// The last element of a path: both "/" and "\" separate, trailing separators are ignored and a
// drive or share prefix is dropped. An empty text gives "."; only separators give "\".
std::string baseName(std::string_view path);

}  // namespace vorna::policy
