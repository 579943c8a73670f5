#include "support/child_program.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "exec/exec.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "support/child_program_os.h"

namespace vorna::testing {

namespace fs = std::filesystem;

namespace {

// The script beside a program file of writeChildProgram.
std::string scriptPath(const std::string& program) {
  return program + ".child";
}

std::string readFile(const std::string& path) {
  std::ifstream in(platform::fsPath(path), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void appendFile(const std::string& path, std::string_view text) {
  std::ofstream(platform::fsPath(path), std::ios::binary | std::ios::app) << text;
}

bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(platform::fsPath(path), ec);
}

[[noreturn]] void sleepForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// "$1" to "$9" replaced by the arguments the program was called with.
std::string substitute(std::string_view text, const std::vector<std::string>& callArgs) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '$' && i + 1 < text.size() && text[i + 1] >= '1' && text[i + 1] <= '9') {
      const auto n = static_cast<std::size_t>(text[i + 1] - '1');
      if (n < callArgs.size()) out += callArgs[n];
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A stand-in for a system tool, driven by files in its own directory: appends one line to
// "calls" (NAME, then each argument in brackets) and answers as the files named after its first
// argument say: <arg>.then becomes the answer of later queries (query.out), <arg>.hang makes it
// hang, <arg>.out is printed and <arg>.rc is its exit status.
[[noreturn]] void fakeTool(std::string_view name, const std::vector<std::string>& callArgs) {
  const std::string dir = platform::dirName(testProgram());
  const auto file = [&](const std::string& rel) { return platform::joinPath(dir, rel); };
  std::string call(name);
  for (const auto& a : callArgs) call += " [" + a + "]";
  appendFile(file("calls"), call + "\n");
  const std::string first = callArgs.empty() ? "" : callArgs.front();
  std::error_code ec;
  if (exists(file(first + ".then"))) {
    fs::rename(platform::fsPath(file(first + ".then")), platform::fsPath(file("query.out")), ec);
    fs::remove(platform::fsPath(file("query.rc")), ec);
  }
  if (exists(file(first + ".hang"))) sleepForever();
  if (exists(file(first + ".out"))) child::write(1, readFile(file(first + ".out")));
  if (exists(file(first + ".rc"))) {
    child::exitProcess(static_cast<std::uint32_t>(std::stoul(readFile(file(first + ".rc")))));
  }
  child::exitProcess(0);
}

// A stand-in for the `sh` that runs workflow steps, so that a test sees byte for byte what
// arrived: for "-c SCRIPT" writes SCRIPT on standard output and exits with the status that the
// script's last "exit N" names (0 when none); for a script file, writes "script " and its path.
[[noreturn]] void standInShell(const std::vector<std::string>& callArgs) {
  if (callArgs.size() == 2 && callArgs[0] == "-c") {
    const std::string& script = callArgs[1];
    child::write(1, script);
    // The workflow variables the script's references would read, sorted.
    auto env = platform::environment();
    std::sort(env.begin(), env.end());
    for (const auto& entry : env) {
      if (entry.starts_with("VORNA_VAR_")) child::write(1, "\n" + entry);
    }
    const auto at = script.rfind("exit ");
    child::exitProcess(at == std::string::npos ? 0
                                               : static_cast<std::uint32_t>(std::strtoul(
                                                     script.c_str() + at + 5, nullptr, 10)));
  }
  child::write(1, "script " + (callArgs.empty() ? std::string() : callArgs.front()));
  child::exitProcess(0);
}

// Runs one action that stands alone; false when verb is none of them.
bool simpleAction(const std::string& verb, const std::string& param) {
  if (verb == "out") {
    child::write(1, param);
  } else if (verb == "line") {
    child::write(1, param + "\n");
  } else if (verb == "err") {
    child::write(2, param);
  } else if (verb == "bytes") {
    std::string bytes;
    for (std::size_t k = 0; k + 1 < param.size(); k += 2) {
      bytes += static_cast<char>(std::stoul(param.substr(k, 2), nullptr, 16));
    }
    child::write(1, bytes);
  } else if (verb == "exit") {
    child::exitProcess(static_cast<std::uint32_t>(std::stoul(param)));
  } else if (verb == "env") {
    child::write(1, platform::hasEnv(param) ? platform::getEnv(param) : "<unset>");
  } else if (verb == "lock") {
    // Held until the process ends, however it ends.
    static std::optional<platform::FileLock> held;
    auto lock = platform::tryLockFile(param);
    child::write(1, !lock ? "error" : *lock ? "locked" : "held");
    if (lock && *lock) held.emplace(std::move(**lock));
  } else if (verb == "protect-credentials") {
    platform::protectCredentials(exec::kCredentialVariables);
  } else if (verb == "cwd") {
    child::write(1, platform::currentDir().value_or("<no working directory>"));
  } else if (verb == "stdin") {
    const bool eof = std::fgetc(stdin) == EOF && std::feof(stdin);
    child::write(1, eof ? "eof" : "not eof");
  } else if (verb == "sleep") {
    sleepForever();
  } else if (verb == "flood") {
    for (;;) child::write(1, "y\ny\ny\ny\n");
  } else if (verb == "big") {
    std::size_t left = std::stoul(param);
    const std::string chunk(4096, 'x');
    while (left > 0) {
      const std::size_t n = std::min(left, chunk.size());
      child::write(1, std::string_view(chunk).substr(0, n));
      left -= n;
    }
  } else if (verb == "touch") {
    std::ofstream(platform::fsPath(param), std::ios::binary);
  } else if (verb == "append") {
    const auto eq = param.find('=');
    appendFile(param.substr(0, eq), (eq == std::string::npos ? "" : param.substr(eq + 1)) + "\n");
  } else if (verb == "signal") {
    if (!child::setSignal(param)) child::exitProcess(98);
  } else {
    return child::runSystemAction(verb, param);
  }
  return true;
}

[[noreturn]] void act(const std::vector<std::string>& actions,
                      const std::vector<std::string>& callArgs) {
  platform::useBinaryStdio();
  bool skip = false;
  std::size_t times = 1;
  for (std::size_t i = 0; i < actions.size(); ++i) {
    const std::string& a = actions[i];
    const auto colon = a.find(':');
    const std::string verb = a.substr(0, colon);
    const std::string param = colon == std::string::npos
                                  ? ""
                                  : substitute(std::string_view(a).substr(colon + 1), callArgs);
    const bool spawns = verb == "spawn" || verb == "spawn-holding";
    if (skip) {
      skip = false;
      // A skipped spawn takes its actions with it.
      while (spawns && i < actions.size() && actions[i] != ";") ++i;
      continue;
    }
    if (verb == "when") {
      const auto eq = param.find('=');
      skip = eq == std::string::npos || param.substr(0, eq) != param.substr(eq + 1);
    } else if (verb == "when-file") {
      skip = !exists(param);
    } else if (verb == "times") {
      times = std::stoul(param);
    } else if (verb == "args") {
      for (++i; i < actions.size(); ++i) child::write(1, actions[i] + std::string(1, '\0'));
      child::exitProcess(0);
    } else if (spawns) {
      std::vector<std::string> sub;
      for (++i; i < actions.size() && actions[i] != ";"; ++i) sub.push_back(actions[i]);
      const auto pid = child::spawn(sub, verb == "spawn-holding");
      if (pid < 0) {
        child::write(1, "spawn failed\n");
        child::exitProcess(97);
      }
      child::write(1, std::to_string(pid) + "\n");
    } else if (verb == "fake-tool") {
      fakeTool(param, callArgs);
    } else if (verb == "stand-in-sh") {
      standInShell(callArgs);
    } else {
      for (; times > 0; --times) {
        if (!simpleAction(verb, param)) {
          child::write(2, "unknown action " + a + "\n");
          child::exitProcess(99);
        }
      }
      times = 1;
    }
  }
  child::exitProcess(0);
}

// Single quotes keep everything literally in exec::splitFields; a quote itself is written as
// '\'' (close, an escaped quote, open again).
std::string quoteField(std::string_view s) {
  const bool plain = !s.empty() && s.find_first_not_of(
                                       "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                       "0123456789_-.,/:=+@%") == std::string_view::npos;
  if (plain) return std::string(s);
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

void runChildIfAsked(const std::vector<std::string>& args) {
  if (!args.empty() && args.front() == kChildFlag) {
    act(std::vector<std::string>(args.begin() + 1, args.end()), {});
  }
  const std::string script = scriptPath(testProgram());
  if (!exists(script)) return;
  std::vector<std::string> actions;
  std::istringstream in(readFile(script));
  for (std::string a; std::getline(in, a, '\0');) actions.push_back(a);
  act(actions, args);
}

const std::string& testProgram() {
  static const std::string path = platform::executablePath().value_or("");
  return path;
}

ChildCommand childCommand(std::vector<std::string> actions) {
  ChildCommand c{.program = testProgram(), .args = {std::string(kChildFlag)}};
  for (auto& a : actions) c.args.push_back(std::move(a));
  return c;
}

platform::ProcessSpec childProcess(std::vector<std::string> actions) {
  auto c = childCommand(std::move(actions));
  platform::ProcessSpec spec;
  spec.program = std::move(c.program);
  spec.args = std::move(c.args);
  return spec;
}

std::string commandLine(const std::vector<std::string>& fields) {
  std::string line;
  for (const auto& f : fields) line += (line.empty() ? "" : " ") + quoteField(f);
  return line;
}

std::string childLine(const std::vector<std::string>& actions) {
  auto c = childCommand(actions);
  c.args.insert(c.args.begin(), c.program);
  return commandLine(c.args);
}

std::string writeChildProgram(const std::string& path, const std::vector<std::string>& script) {
  const auto target = platform::fsPath(path);
  std::error_code ec;
  fs::remove(target, ec);
  fs::create_hard_link(platform::fsPath(testProgram()), target, ec);
  if (ec) {
    ec.clear();
    fs::copy_file(platform::fsPath(testProgram()), target, ec);
    if (ec) return "copy " + testProgram() + " to " + path + ": " + ec.message();
  }
  std::string text;
  for (const auto& a : script) text += a + std::string(1, '\0');
  std::ofstream out(platform::fsPath(scriptPath(path)), std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) return "cannot write " + scriptPath(path);
  return {};
}

const std::vector<std::string>& trickyArguments() {
  static const std::vector<std::string> args = {
      "plain",
      "",
      "two words",
      "tab\there",
      "line\nfeed",
      "\"",
      "\"\"",
      "say \"hi\"",
      "trailing\\",
      "trailing two\\\\",
      "space then backslash \\",
      "back\\\"quote",
      "back\\\\\"quote",
      "C:\\Program Files\\x\\",
      "\\\\server\\share\\",
      "a\\b\\c",
      "*",
      "*?<>|&^%PATH%",
      "$HOME",
      "'single'",
      // One text: "\xBCber" would read as one escape.
      // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
      "\xC3\xBC"
      "ber \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
      "\\",
      " ",
  };
  return args;
}

}  // namespace vorna::testing
