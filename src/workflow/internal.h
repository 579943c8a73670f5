// The workflow module's inner operations, exposed for its own tests.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "workflow/workflow.h"

namespace vorna::workflow {

// Limits on what a step may produce and how far a run may go.
inline constexpr std::size_t kMaxReportedOutput = 4096;
inline constexpr std::size_t kMaxCaptureBytes = 16384;
// Each output stream of a step is kept up to this many bytes (its last ones).
inline constexpr std::size_t kMaxStreamBytes = 1 << 20;
inline constexpr int kMaxTransitions = 50;
inline constexpr std::size_t kMaxLoopItems = 100;
inline constexpr std::size_t kMaxSteps = 50;

// Limits on the document reader.
inline constexpr std::size_t kMaxDocumentBytes = 1 << 20;
inline constexpr std::size_t kMaxDocumentNodes = 100000;
inline constexpr std::size_t kMaxDocumentText = 4 << 20;

// --- reading and validation ---

// The YAML tree into a Workflow, with no validation; errors are "invalid yaml: …".
base::Result<Workflow> readDocument(std::string_view document);

// The checks of Parse; the first failing rule's message, or nothing.
base::MaybeError validate(std::string_view name, std::int64_t version,
                          const std::vector<Step>& steps);

// --- the fixed patterns, matched by hand (case-sensitive, whole text) ---

// ^[a-z0-9][a-z0-9-]*$
bool isStepID(std::string_view s);
// ^[A-Z_][A-Z0-9_]*$ (capture and loop item names)
bool isVariableName(std::string_view s);

struct LoopHeader {
  std::string item, list;
};
// ^([A-Z_][A-Z0-9_]*) in \$\{([A-Z0-9_]+)\}$
std::optional<LoopHeader> matchLoopHeader(std::string_view s);

struct Condition {
  std::string name, op, rhs;  // rhs untrimmed
};
// ^\$\{([A-Z0-9_]+)\}\s*(==|!=|>=|<=|>|<)\s*(.+)$ with the regular-expression engine's choices:
// the first operator that lets the rest match, the longest white space before a non-empty
// right-hand side without line feeds.
std::optional<Condition> matchCondition(std::string_view s);

// Each workflow variable reaches a step's environment under this prefix as well, where a `run`
// text's references read it.
inline constexpr std::string_view kVariablePrefix = "VORNA_VAR_";

// Every ${NAME} whose NAME is defined rewritten to a reference sh expands from the environment
// entry kVariablePrefix + NAME, by the quoting it sits in (exec::scanShell): unquoted and inside
// double quotes ${VORNA_VAR_NAME} (unquoted still splits into words), inside single quotes
// '"${VORNA_VAR_NAME}"' (the quote closed, the value double-quoted, the quote opened again).
// References to undefined names, those behind an escaping backslash and those where sh expands
// nothing (a here-document with a quoted delimiter, a delimiter itself) are left as written.
// A value never becomes part of the text. Where the text around it is code to what reads it,
// the value must be one that cannot be code there (any reference sh expands counts: ${NAME},
// $NAME, ${NAME:-…}, the prefixed name, a bare NAME in arithmetic):
//   - arithmetic ($(( )), $[ ], (( )), let, declare -i, a ${ } subscript or offset, a [[ ]]
//     with a numeric comparison): an integer, or the decimal text of a float capture;
//   - inside single quotes, in an expanding here-document body, in any other [[ ]], and in the
//     words of a program that reads them as code (policy::argumentUse: sh -c, eval, awk,
//     python, …): a plain value (isPlainValue);
//   - a reference inside a command substitution takes the place of the substitution.
// Anywhere else (arguments of ordinary programs, unquoted or double-quoted) any value is data.
// Otherwise the error "variable NAME cannot be used <where>: …", and nothing should run.
base::Result<std::string> rewriteReferences(std::string_view text,
                                            const std::map<std::string, std::string>& vars,
                                            const std::map<std::string, TypedValue>& typed = {});

// ASCII letters, digits and . _ - / : only (the empty text too), and no quoteLikeOperator: one
// token to any common interpreter, never a call, a quote or an expansion.
bool isPlainValue(std::string_view value);

// Perl reads a quote wherever q, qq, qw, qx, qr, m, s, tr or y stands as a word followed by
// punctuation ("qx.id." runs id): the operator and its delimiter when the value holds one.
std::optional<std::string> quoteLikeOperator(std::string_view value);

// Whether a variable of this name, given as it is, could make a loader, a shell or an
// interpreter run or find code (PATH, IFS, ENV, LD_*, HOME, XDG_*, GIT_*, TMPDIR, PYTHON*,
// JAVA_TOOL_OPTIONS, LUA_*, EDITOR, PAGER, COMSPEC, APPDATA, …; letter case ignored).
bool findsCode(std::string_view name);

// base with every variable set under kVariablePrefix and also under its own name, unless that
// name findsCode, begins with kVariablePrefix, or names a variable base already holds (names
// compared as the system compares them): a capture never replaces what the step inherits.
std::vector<std::string> stepEnvironment(std::vector<std::string> base,
                                         const std::map<std::string, std::string>& vars);

// --- captures and conversions ---

std::string captureRaw(std::string_view from, std::string_view stdoutText,
                       std::string_view stderrText, std::int64_t exitCode);

struct CaptureValue {
  std::string text;  // the form stored as a variable
  TypedValue value;
};
base::Result<CaptureValue> parseCaptureValue(std::string_view as, std::string_view raw);

base::Result<bool> parseBool(std::string_view s);
std::vector<std::string> splitList(std::string_view s);

// The cause of a number parser's error for a well-formed number that does not fit.
const base::Error& errOutOfRange();
// Base-10 signed 64-bit integers: an optional sign and decimal digits only.
base::Result<std::int64_t> parseInt(std::string_view s);
// Decimal floating-point numbers with an optional exponent, and "inf", "infinity", "nan" in any
// letter case; an overflow is an error, an underflow gives zero.
base::Result<double> parseFloat(std::string_view s);
// The shortest text that reads back to f, in exponent form ("1e+06") when the decimal exponent
// is below -4 or at least 6.
std::string formatFloat(double f);

bool evalWhen(std::string_view when, const std::map<std::string, std::string>& vars);

// --- execution ---

// dir joined with script and cleaned, unless the result is not inside dir.
base::Result<std::string> safeJoin(std::string_view dir, std::string_view script);

// What one run carries from step to step.
struct RunState {
  base::Context ctx;  // the workflow's context
  std::string dir;
  std::map<std::string, std::string> variables;
  std::map<std::string, TypedValue> typed;
  StepStarted onStarted{};
};

// One graph step, with its loop expanded: at least one result.
std::vector<exec::StepResult> runGraphStep(RunState& st, const Step& step);
// The most of a script file read to screen it; a larger script does not run.
inline constexpr std::size_t kMaxScreenedScript = 1 << 20;
// One process, or the refusal that replaces it: a `run` text must pass
// policy::ScreenShellText, a script's text the escalation phrases.
exec::StepResult runStep(RunState& st, const Step& step);

}  // namespace vorna::workflow
