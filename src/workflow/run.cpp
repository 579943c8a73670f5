// Running a validated workflow: the graph walk, loops, one process per step, captures.
#include <algorithm>
#include <chrono>
#include <unordered_map>

#include "base/strings.h"
#include "exec/exec.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "policy/policy.h"
#include "workflow/internal.h"

namespace vorna::workflow {

namespace {

using exec::lastBytes;
using exec::StepResult;
using std::chrono::seconds;

constexpr base::Duration kDefaultWorkflowLimit = seconds(120);
constexpr std::int64_t kDefaultStepSeconds = 60;
constexpr std::int64_t kMaxStepSeconds = std::int64_t{1} << 32;

// Names a loader, a shell or an interpreter reads to find or run code, or to find the files
// (profiles, start-up scripts, configuration, temporary files) it runs code from. Checked on every
// system: a Windows `sh` reads the POSIX names too, and the Windows names mean nothing elsewhere.
constexpr std::string_view kCodeFindingNames[] = {
    "PATH",
    "IFS",
    "ENV",
    "BASH_ENV",
    "CDPATH",
    "SHELLOPTS",
    "BASHOPTS",
    "PS0",
    "PS1",
    "PS2",
    "PS4",
    "PROMPT_COMMAND",
    "SHELL",
    "ZDOTDIR",
    "INPUTRC",
    "GCONV_PATH",
    "GLIBC_TUNABLES",
    "LOCPATH",
    "NLSPATH",
    "HOSTALIASES",
    "HOME",
    "TMPDIR",
    "TMP",
    "TEMP",
    "EDITOR",
    "VISUAL",
    "PAGER",
    "MANPAGER",
    "SYSTEMD_PAGER",
    "BROWSER",
    "LESSOPEN",
    "LESSCLOSE",
    "SSH_ASKPASS",
    "SUDO_ASKPASS",
    "OPENSSL_CONF",
    "OPENSSL_ENGINES",
    "JAVA_TOOL_OPTIONS",
    "_JAVA_OPTIONS",
    "JDK_JAVA_OPTIONS",
    "CLASSPATH",
    "TCLLIBPATH",
    "PHPRC",
    "PHP_INI_SCAN_DIR",
    "EMACSLOADPATH",
    "VIMINIT",
    "EXINIT",
    "MYVIMRC",
    "WGETRC",
    "CURL_HOME",
    "GNUPGHOME",
    "PATHEXT",
    "COMSPEC",
    "SYSTEMROOT",
    "WINDIR",
    "USERPROFILE",
    "APPDATA",
    "LOCALAPPDATA",
    "PROGRAMDATA",
    "HOMEDRIVE",
    "HOMEPATH",
    "PSMODULEPATH",
    "PROGRAMFILES",
    "COMMONPROGRAMFILES",
};
// Whole families: the loader's, the desktop's directories, git's (pager, ssh command,
// configuration), the interpreters' own (PYTHONSTARTUP, PERL5DB, RUBYOPT, NODE_PATH, LUA_INIT,
// GEM_HOME, R_PROFILE, npm's), bash's exported functions.
constexpr std::string_view kCodeFindingPrefixes[] = {
    "LD_",   "DYLD_", "XDG_", "GIT_", "PYTHON",  "PERL",        "RUBY",
    "NODE_", "LUA_",  "GEM_", "R_",   "BUNDLE_", "NPM_CONFIG_", "BASH_FUNC_",
};

// The refusal of a step that must not start, or none: the text that sh will be given, or the
// script's.
base::MaybeError screen(const std::string& runText, const std::string& scriptPath) {
  if (scriptPath.empty()) return policy::ScreenShellText(runText);
  auto text = platform::readFile(scriptPath, kMaxScreenedScript);
  // A missing script fails in sh as it always did; one that cannot be screened does not run.
  if (!text) {
    if (platform::isNotFound(text.error())) return std::nullopt;
    return base::wrap("script not screened", text.error());
  }
  return policy::RefuseEscalation(*text);
}

}  // namespace

bool findsCode(std::string_view name) {
  for (auto n : kCodeFindingNames) {
    if (base::equalFold(name, n)) return true;
  }
  for (auto p : kCodeFindingPrefixes) {
    if (name.size() >= p.size() && base::equalFold(name.substr(0, p.size()), p)) return true;
  }
  return false;
}

std::vector<std::string> stepEnvironment(std::vector<std::string> env,
                                         const std::map<std::string, std::string>& vars) {
  std::vector<std::string> inherited;
  for (const auto& entry : env) inherited.push_back(entry.substr(0, entry.find('=')));
  auto isInherited = [&](std::string_view name) {
    return std::any_of(inherited.begin(), inherited.end(),
                       [&](const std::string& n) { return platform::sameEnvName(n, name); });
  };
  for (const auto& [name, value] : vars) {
    platform::setEnvEntry(env, std::string(kVariablePrefix) + name, value);
    if (!findsCode(name) && !name.starts_with(kVariablePrefix) && !isInherited(name)) {
      platform::setEnvEntry(env, name, value);
    }
  }
  return env;
}

base::Result<std::string> safeJoin(std::string_view dir, std::string_view script) {
  std::string joined = platform::joinPath(dir, script);
  auto rel =
      platform::fsPath(joined).lexically_relative(platform::fsPath(platform::cleanPath(dir)));
  std::string relText = platform::utf8Path(rel);
  if (relText.empty() || relText.starts_with("..")) return base::fail("unsafe script path");
  return joined;
}

StepResult runStep(RunState& st, const Step& step) {
  // Limits far beyond any real run are cut to what the clock can hold.
  const std::int64_t limitSeconds =
      step.Timeout > 0 ? std::min(step.Timeout, kMaxStepSeconds) : kDefaultStepSeconds;
  const base::Context sctx = st.ctx.withTimeout(seconds(limitSeconds));
  const auto start = base::Clock::now();
  std::string startError;  // set when sh could not be started
  auto done = [&](std::int64_t code, std::string output, bool timedOut = false) {
    return StepResult{.ID = step.ID,
                      .ExitCode = code,
                      .Output = std::move(output),
                      .DurationMs = exec::msSince(start),
                      .TimedOut = timedOut,
                      .Iteration = std::nullopt,
                      .StartError = startError};
  };
  // Agent steps are accepted by the reader but this host has nothing to run them with.
  if (isAgentStep(step)) {
    sctx.cancel();
    return done(1, "agent steps are not supported on this host");
  }
  std::vector<std::string> args;
  std::string scriptPath;
  if (!base::isBlank(step.Run)) {
    auto text = rewriteReferences(step.Run, st.variables, st.typed);
    if (!text) {
      sctx.cancel();
      return done(1, text.error().message());
    }
    args = {"-c", std::move(*text)};
  } else {
    auto path = safeJoin(st.dir, step.Script);
    if (!path) {
      sctx.cancel();
      return done(1, path.error().message());
    }
    scriptPath = *path;
    args = {*path};
  }
  if (auto refused = screen(scriptPath.empty() ? args[1] : std::string(), scriptPath)) {
    sctx.cancel();
    return done(1, refused->message());
  }
  auto env = stepEnvironment(exec::childEnvironment(), st.variables);
  auto pr = platform::runProcess(sctx, platform::ProcessSpec{.program = "sh",
                                                             .args = std::move(args),
                                                             .dir = st.dir,
                                                             .env = std::move(env),
                                                             .combineOutput = false,
                                                             .maxOutputBytes = kMaxStreamBytes,
                                                             .onStarted = [&](const auto& tree) {
                                                               if (st.onStarted) {
                                                                 st.onStarted(step.ID, tree);
                                                               }
                                                             }});
  const bool timedOut = sctx.deadlineExceeded();
  if (!pr.started && !sctx.done()) startError = pr.startError;
  sctx.cancel();
  std::string output = lastBytes(pr.output + pr.errorOutput, kMaxReportedOutput);
  if (timedOut) return done(1, output.empty() ? "timed out" : std::move(output), true);
  // A process without an exit status (ended by a signal) counts as a failure like one that
  // never started.
  const std::int64_t code = pr.success() ? 0 : pr.exitStatus ? *pr.exitStatus : 1;
  const Capture& c = step.Capture;
  if (!c.Name.empty()) {
    std::string raw =
        lastBytes(captureRaw(c.From, pr.output, pr.errorOutput, code), kMaxCaptureBytes);
    auto value = parseCaptureValue(c.As, raw);
    if (!value) return done(1, "capture parse: " + c.Name + ": " + value.error().message());
    st.variables[c.Name] = std::move(value->text);
    st.typed[c.Name] = std::move(value->value);
  }
  return done(code, std::move(output));
}

std::vector<StepResult> runGraphStep(RunState& st, const Step& step) {
  auto header = base::trimSpace(step.ForEach);
  if (header.empty()) return {runStep(st, step)};
  auto fail = [&](std::int64_t code, std::string output) {
    return std::vector<StepResult>{StepResult{.ID = step.ID,
                                              .ExitCode = code,
                                              .Output = std::move(output),
                                              .DurationMs = 0,
                                              .TimedOut = false,
                                              .Iteration = std::nullopt}};
  };
  auto loop = matchLoopHeader(header);
  if (!loop) return fail(1, "invalid for_each");
  auto it = st.variables.find(loop->list);
  auto items = splitList(it != st.variables.end() ? std::string_view(it->second) : "");
  if (items.size() > kMaxLoopItems) return fail(1, "for_each: item cap exceeded");
  if (items.empty()) return fail(0, "for_each: 0 items");
  std::vector<StepResult> results;
  for (std::size_t i = 0; i < items.size(); ++i) {
    st.variables[loop->item] = items[i];
    results.push_back(runStep(st, step));
    results.back().Iteration = static_cast<std::int64_t>(i);
    if (results.back().ExitCode != 0) break;
  }
  return results;
}

RunOutcome Run(const base::Context& ctx, const std::string& dir, const Workflow& wf,
               const RunOptions& opts) {
  RunState st{.ctx = ctx.withTimeout(opts.limit > base::Duration::zero() ? opts.limit
                                                                         : kDefaultWorkflowLimit),
              .dir = dir,
              .variables = {},
              .typed = {},
              .onStarted = opts.onStarted};
  RunOutcome out;
  auto finish = [&](std::string status) {
    st.ctx.cancel();
    out.status = std::move(status);
    out.variables = std::move(st.variables);
    out.typed = std::move(st.typed);
    return std::move(out);
  };
  std::unordered_map<std::string, std::size_t> index;
  for (std::size_t i = 0; i < wf.Steps.size(); ++i) index.emplace(wf.Steps[i].ID, i);
  std::size_t pos = 0;
  int transitions = 0;
  bool aborted = false;
  // The position of a jump target, or nullopt for the abort.
  auto target = [&](const std::string& to) -> std::optional<std::optional<std::size_t>> {
    if (to == "abort") return std::optional<std::size_t>();
    auto it = index.find(to);
    if (it == index.end()) return std::nullopt;
    return std::optional<std::size_t>(it->second);
  };
  while (pos < wf.Steps.size()) {
    if (++transitions > kMaxTransitions) {
      out.results.push_back(StepResult{.ID = "loop",
                                       .ExitCode = 1,
                                       .Output = "step loop cap exceeded",
                                       .DurationMs = 0,
                                       .TimedOut = false,
                                       .Iteration = std::nullopt});
      return finish("failed");
    }
    const Step& step = wf.Steps[pos];
    auto results = runGraphStep(st, step);
    const bool failed = results.back().ExitCode != 0;
    out.results.insert(out.results.end(), std::make_move_iterator(results.begin()),
                       std::make_move_iterator(results.end()));
    std::string to;
    if (failed) {
      if (step.OnFailure.empty()) return finish("failed");
      to = step.OnFailure;
    } else {
      bool matched = false;
      for (const Branch& b : step.Branches) {
        if (b.When.empty() || evalWhen(b.When, st.variables)) {
          to = b.Goto;
          matched = true;
          break;
        }
      }
      if (!matched && step.Next.empty()) {
        ++pos;
        continue;
      }
      if (!matched) to = step.Next;
    }
    auto next = target(to);
    if (!next) return finish("failed");
    if (!*next) {
      aborted = true;
      break;
    }
    pos = **next;
  }
  if (aborted) return finish("aborted");
  return finish(opts.diagnoseOnly ? "not_applicable" : "remediated");
}

}  // namespace vorna::workflow
