#include "exec/exec.h"

#include "base/utf8.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "platform/process.h"

namespace vorna::exec {

std::vector<std::string> splitFields(std::string_view line) {
  std::vector<std::string> fields;
  std::string cur;
  char32_t quote = 0;
  bool escape = false;
  while (!line.empty()) {
    auto d = base::decodeRune(line);
    line.remove_prefix(d.size);
    char32_t r = d.rune;
    if (escape) {
      base::appendUtf8(cur, r);
      escape = false;
    } else if (r == U'\\' && quote != U'\'') {
      escape = true;
    } else if (quote == 0) {
      if (r == U' ' || r == U'\t' || r == U'\n') {
        if (!cur.empty()) fields.push_back(std::move(cur));
        cur.clear();
      } else if (r == U'"' || r == U'\'') {
        quote = r;
      } else {
        base::appendUtf8(cur, r);
      }
    } else if (r == quote) {
      quote = 0;
    } else {
      base::appendUtf8(cur, r);
    }
  }
  if (!cur.empty()) fields.push_back(std::move(cur));
  return fields;
}

base::Result<CommandLine> Command(std::string_view line) {
  auto fields = splitFields(line);
  if (fields.empty()) return base::fail("empty command");
  CommandLine cl;
  cl.program = std::move(fields.front());
  cl.args.assign(std::make_move_iterator(fields.begin() + 1),
                 std::make_move_iterator(fields.end()));
  return cl;
}

namespace {

// p's prefix of the paths below it: p and a separator.
std::string prefixOf(const std::string& p) {
  std::string prefix = platform::joinPath(p, "x");
  prefix.pop_back();
  return prefix;
}

}  // namespace

base::Result<platform::TrustedFile> trustedProgram(std::string_view dir, std::string_view program) {
  std::string base = dir.empty() ? platform::currentDir().value_or(".") : std::string(dir);
  if (!platform::isAbsolutePath(base)) {
    auto abs = platform::absPath(base);
    if (!abs) return std::unexpected(abs.error());
    base = std::move(*abs);
  }
  base = platform::cleanPath(base);
  std::string file = platform::isAbsolutePath(program) ? platform::cleanPath(program)
                                                       : platform::joinPath(base, program);
  if (auto resolved = platform::resolveProgram(file, "")) file = platform::cleanPath(*resolved);
  std::string prefix = prefixOf(base);
  const bool below =
      file.size() > prefix.size() &&
      platform::fileNameKey(file.substr(0, prefix.size())) == platform::fileNameKey(prefix);
  if (!below) prefix = prefixOf(base = platform::dirName(file));
  return platform::checkTrustedPath(base, std::string_view(file).substr(prefix.size()));
}

std::vector<std::string> childEnvironment() {
  auto env = platform::environment();
  for (auto name : kCredentialVariables) platform::removeEnvEntries(env, name);
  return env;
}

StepResult Run(const base::Context& ctx, const RunSpec& spec) {
  const auto start = base::Clock::now();
  StepResult res;
  res.ID = spec.id;
  const std::size_t limit = spec.maxOutput > 0 ? static_cast<std::size_t>(spec.maxOutput) : 0;
  // A program named by a place ("./bin/fix") is checked and then started from the checked file,
  // held for the start (see platform::TrustedFile); one found on the search path is the host's.
  std::string program = spec.program;
  base::Result<platform::TrustedFile> checked = platform::TrustedFile{};
  if (platform::hasDirectoryPart(program) && !platform::isAbsolutePath(program)) {
    checked = trustedProgram(spec.dir, program);
    if (checked) {
      program = checked->path;
    } else if (!platform::isNotFound(checked.error())) {
      res.ExitCode = -1;
      res.Output = lastBytes("not run: " + checked.error().message() + "\n", limit);
      res.StartError = checked.error().message();
      return res;
    }
  }

  // A limit in the past ends the context at once, so nothing is started.
  base::Context runCtx = ctx.withTimeout(spec.timeout);
  platform::ProcessSpec ps;
  ps.program = std::move(program);
  ps.args = spec.args;
  ps.dir = spec.dir;
  ps.env = childEnvironment();
  ps.combineOutput = true;
  // Only the last `limit` bytes are reported, so only those need to stay in memory.
  ps.maxOutputBytes = limit > 0 ? limit : 1;
  ps.onStarted = spec.onStarted;
  auto pr = platform::runProcess(runCtx, ps);

  res.DurationMs = msSince(start);
  res.Output = lastBytes(std::move(pr.output), limit);
  if (runCtx.deadlineExceeded()) {
    res.ExitCode = -1;
    res.TimedOut = true;
  } else {
    // Not started, or ended by a signal (the kill on cancellation): no exit status, so -1.
    res.ExitCode = pr.exitCode();
  }
  if (!pr.started && !runCtx.done()) res.StartError = pr.startError;
  return res;
}

}  // namespace vorna::exec
