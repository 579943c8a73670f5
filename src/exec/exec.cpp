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

// A relative program with a directory part ("./check.sh") is taken from the working directory.
// When other users can write there, any of them could have put it there: it runs only when the
// file itself passes the trust check. The refusal, or nothing.
std::optional<std::string> untrustedProgram(const RunSpec& spec) {
  const std::string& program = spec.program;
  if (!platform::hasDirectoryPart(program) || platform::isAbsolutePath(program)) {
    return std::nullopt;
  }
  std::string dir = spec.dir;
  if (dir.empty()) dir = platform::currentDir().value_or(".");
  const std::string file = platform::joinPath(dir, program);
  auto dirErr = platform::checkTrusted(dir);
  if (!dirErr) dirErr = platform::checkTrusted(platform::dirName(file));
  if (!dirErr || !base::is(*dirErr, platform::errUntrusted())) return std::nullopt;
  auto fileErr = platform::checkTrusted(file);
  if (!fileErr || !base::is(*fileErr, platform::errUntrusted())) return std::nullopt;
  return "not run: " + program + " is in a directory other users can write (" + dirErr->message() +
         "), and " + fileErr->message() + "\n";
}

}  // namespace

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
  if (auto refusal = untrustedProgram(spec)) {
    res.ExitCode = -1;
    res.Output = lastBytes(std::move(*refusal), limit);
    return res;
  }

  // A limit in the past ends the context at once, so nothing is started.
  base::Context runCtx = ctx.withTimeout(spec.timeout);
  platform::ProcessSpec ps;
  ps.program = spec.program;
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
  return res;
}

}  // namespace vorna::exec
