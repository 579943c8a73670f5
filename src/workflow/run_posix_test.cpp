// Runs workflows through a real `sh` in a temporary directory.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/process.h"
#include "support/parsed_workflow.h"
#include "support/temp_env.h"
#include "workflow/internal.h"
#include "workflow/workflow.h"

namespace vorna::workflow {
namespace {

using namespace std::chrono_literals;

Workflow parsed(const std::string& doc) {
  return testing::parsedWorkflow(doc);
}

RunOutcome run(const std::string& dir, const std::string& doc, bool diagnose = false) {
  return Run(base::Context::background(), dir, parsed(doc),
             {.limit = 60s, .diagnoseOnly = diagnose});
}

// "id:exit" of every result, in order.
std::vector<std::string> trace(const RunOutcome& out) {
  std::vector<std::string> t;
  for (const auto& r : out.results) t.push_back(r.ID + ":" + std::to_string(r.ExitCode));
  return t;
}

class WorkflowRunTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
};

TEST_F(WorkflowRunTest, StatusesAndJumps) {
  struct {
    const char* name;
    std::string doc;
    bool diagnose;
    std::string status;
    std::vector<std::string> trace;
  } cases[] = {
      {"in order",
       "steps: [{id: a, run: 'true'}, {id: b, run: 'true'}, {id: c, run: 'true'}]",
       false,
       "remediated",
       {"a:0", "b:0", "c:0"}},
      {"diagnose only",
       "steps: [{id: a, run: 'true'}, {id: b, run: 'true'}]",
       true,
       "not_applicable",
       {"a:0", "b:0"}},
      {"on_failure path",
       "steps: [{id: a, run: 'exit 3', on_failure: fix}, {id: fix, run: 'true'}]",
       false,
       "remediated",
       {"a:3", "fix:0"}},
      {"on_failure abort",
       "steps: [{id: a, run: 'exit 1', on_failure: abort}, {id: b, run: 'true'}]",
       false,
       "aborted",
       {"a:1"}},
      {"next abort",
       "steps: [{id: a, run: 'true', next: abort}, {id: b, run: 'true'}]",
       false,
       "aborted",
       {"a:0"}},
      {"failure ends",
       "steps: [{id: a, run: 'exit 2'}, {id: b, run: 'true'}]",
       false,
       "failed",
       {"a:2"}},
      {"next skips",
       "steps: [{id: a, run: 'true', next: c}, {id: b, run: 'true'}, {id: c, run: 'true'}]",
       false,
       "remediated",
       {"a:0", "c:0"}},
      {"branch over next",
       "steps: [{id: a, run: echo 10, capture: RC, next: b, branches: [{when: '${RC} > 2', goto: "
       "c}]}, {id: b, run: 'true'}, {id: c, run: 'true'}]",
       false,
       "remediated",
       {"a:0", "c:0"}},
      {"branch not taken",
       "steps: [{id: a, run: echo abc, capture: RC, next: c, branches: [{when: '${RC} > 2', "
       "goto: abort}]}, {id: b, run: 'true'}, {id: c, run: 'true'}]",
       false,
       "remediated",
       {"a:0", "c:0"}},
      {"else branch",
       "version: 2\nsteps: [{id: a, run: 'true', branches: [{when: '${X} == 1', goto: a}, {goto: "
       "abort}]}, {id: b, run: 'true'}]",
       false,
       "aborted",
       {"a:0"}},
      {"branches only after success",
       "steps: [{id: a, run: 'false', on_failure: c, branches: [{when: '${X} == ', goto: b}]}, "
       "{id: b, run: 'true'}, {id: c, run: 'true'}]",
       false,
       "remediated",
       {"a:1", "c:0"}},
  };
  for (const auto& c : cases) {
    auto out = run(tmp.path(), c.doc, c.diagnose);
    EXPECT_EQ(out.status, c.status) << c.name;
    EXPECT_EQ(trace(out), c.trace) << c.name;
  }
}

TEST_F(WorkflowRunTest, LoopCapEndsAfterFiftyTransitions) {
  auto out =
      run(tmp.path(), "steps: [{id: a, run: 'true', next: b}, {id: b, run: 'true', next: a}]");
  EXPECT_EQ(out.status, "failed");
  ASSERT_EQ(out.results.size(), 51u);
  EXPECT_EQ(out.results[49].ID, "b");
  const auto& last = out.results.back();
  EXPECT_EQ(last.ID, "loop");
  EXPECT_EQ(last.ExitCode, 1);
  EXPECT_EQ(last.Output, "step loop cap exceeded");
  EXPECT_EQ(last.DurationMs, 0);
}

TEST_F(WorkflowRunTest, ForEach) {
  const std::string head =
      "version: 2\nsteps:\n  - id: list\n    run: \"%s\"\n    capture: {name: HOSTS, as: list}\n"
      "  - id: each\n    for_each: 'H in ${HOSTS}'\n    run: 'echo \"<$H>\"; test \"$H\" != bad'\n";
  auto doc = [&](const std::string& listCmd) {
    std::string d = head;
    d.replace(d.find("%s"), 2, listCmd);
    return d;
  };
  {
    auto out = run(tmp.path(), doc("printf 'a\\\\nb c\\\\nd\\\\n'"));
    EXPECT_EQ(out.status, "remediated");
    ASSERT_EQ(out.results.size(), 4u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(out.results[i + 1].Iteration, i);
      EXPECT_EQ(out.results[i + 1].ID, "each");
    }
    EXPECT_FALSE(out.results[0].Iteration.has_value());
    EXPECT_EQ(out.results[2].Output, "<b c>\n");
    EXPECT_EQ(out.variables.at("H"), "d");  // the item variable keeps the last item
    EXPECT_EQ(out.typed.count("H"), 0u);
  }
  {
    auto out = run(tmp.path(), doc("true"));
    EXPECT_EQ(out.status, "remediated");
    ASSERT_EQ(out.results.size(), 2u);
    EXPECT_EQ(out.results[1].ExitCode, 0);
    EXPECT_EQ(out.results[1].Output, "for_each: 0 items");
    EXPECT_FALSE(out.results[1].Iteration.has_value());
  }
  for (int n : {100, 101}) {
    auto out = run(tmp.path(), doc("seq " + std::to_string(n) + " | sed s/^/x/"));
    if (n == 100) {
      EXPECT_EQ(out.results.size(), 101u);
      continue;
    }
    EXPECT_EQ(out.status, "failed");
    ASSERT_EQ(out.results.size(), 2u);
    EXPECT_EQ(out.results[1].ExitCode, 1);
    EXPECT_EQ(out.results[1].Output, "for_each: item cap exceeded");
  }
  {
    auto out = run(tmp.path(), doc("printf 'a\\\\nbad\\\\nc'"));
    EXPECT_EQ(out.status, "failed");
    EXPECT_EQ(trace(out), (std::vector<std::string>{"list:0", "each:0", "each:1"}));
    EXPECT_EQ(out.results.back().Iteration, 1);
  }
}

TEST_F(WorkflowRunTest, VariablesExpandAndReachTheEnvironment) {
  auto out = run(tmp.path(), R"(
version: 2
steps:
  - id: set
    run: echo 'a  b'
    capture: HOST
  - id: use
    run: echo ${HOST} ${NOPE}; printf '%s|%s' "$HOST" "${NOPE-unset}" >&2
  - id: quoted
    run: printf '<%s>' ${HOST} "${HOST}" "'${HOST}'" '"${HOST}"'
    on_failure: count
  - id: count
    run: printf ' 42 \n'
    capture: {name: N, as: int}
  - id: env
    run: 'test "$N" = 42'
)");
  EXPECT_EQ(out.status, "remediated");
  ASSERT_EQ(out.results.size(), 5u);
  // Unquoted, the shell splits "a  b" into two words; ${NOPE} reaches the shell as written.
  EXPECT_EQ(out.results[1].Output, "a b\na  b|unset");
  // Double-quoted, the value is one word; inside single quotes only a plain value may stand.
  EXPECT_EQ(out.results[2].ExitCode, 1);
  EXPECT_EQ(out.results[2].Output,
            "variable HOST cannot be used inside single quotes: its value is not plain (letters, "
            "digits and . _ - / : only)");
  EXPECT_EQ(out.variables.at("HOST"), "a  b");
  EXPECT_EQ(out.variables.at("N"), "42");
  EXPECT_EQ(std::get<std::int64_t>(out.typed.at("N")), 42);
  EXPECT_EQ(std::get<std::string>(out.typed.at("HOST")), "a  b");
}

// Captured text is data wherever the reference sits: nothing of it runs, and it arrives as it
// was (unquoted, split into words at white space).
TEST_F(WorkflowRunTest, CapturedTextNeverRuns) {
  const std::string values[] = {
      "$(id > out)", "\"; id > out; echo \"",   "`id > out`", "'; touch out; '", "a\nid > out",
      "${OTHER}",    "x' \"$(touch out)\" '\\",
  };
  struct {
    const char* name;
    std::string run;
    bool split;
    bool refused;  // none of these values may stand there
  } contexts[] = {
      {"unquoted", "echo ${X}", true, false},
      {"double quotes", "printf %s \"${X}\"", false, false},
      {"inside $( )", "printf %s \"$(printf %s \"${X}\")\"", false, false},
      {"single quotes", "printf %s '${X}'", false, true},
      {"single quotes inside $( )", "printf %s \"$(printf %s '${X}')\"", false, true},
  };
  { std::ofstream(tmp / "other") << "$(id > out)"; }
  for (const auto& value : values) {
    { std::ofstream(tmp / "value") << value; }
    for (const auto& c : contexts) {
      SCOPED_TRACE(std::string(c.name) + ": " + value);
      std::filesystem::remove(tmp / "out");
      auto out = run(tmp.path(),
                     "version: 2\nsteps:\n"
                     "  - {id: other, run: cat other, capture: OTHER}\n"
                     "  - {id: get, run: cat value, capture: X}\n"
                     "  - id: use\n    run: |\n      " +
                         c.run + "\n");
      if (c.refused) {
        ASSERT_EQ(trace(out), (std::vector<std::string>{"other:0", "get:0", "use:1"}));
        EXPECT_TRUE(out.results[2].Output.starts_with("variable X cannot be used inside single "))
            << out.results[2].Output;
        EXPECT_FALSE(std::filesystem::exists(tmp / "out"));
        continue;
      }
      ASSERT_EQ(trace(out), (std::vector<std::string>{"other:0", "get:0", "use:0"}));
      std::string want = value;
      if (c.split) {
        std::istringstream words(value);
        want.clear();
        for (std::string w; words >> w;) want += (want.empty() ? "" : " ") + w;
        want += "\n";
      }
      EXPECT_EQ(out.results[2].Output, want);
      EXPECT_FALSE(std::filesystem::exists(tmp / "out"));
    }
  }
}

// A capture named PATH cannot choose the programs later steps run; it is there under the prefix.
TEST_F(WorkflowRunTest, ACapturedPathDoesNotPickThePrograms) {
  const std::string evil = tmp / "evil";
  std::filesystem::create_directory(evil);
  for (const char* name : {"sh", "cat", "printf"}) {
    const std::string file = evil + "/" + name;
    { std::ofstream(file) << "#!/bin/sh\n: > " << (tmp / "pwned") << "\n"; }
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  }
  auto out = run(tmp.path(), R"(
steps:
  - id: get
    run: echo ")" + evil + R"("
    capture: PATH
  - id: use
    run: printf '%s' "$VORNA_VAR_PATH" | cat
)");
  ASSERT_EQ(trace(out), (std::vector<std::string>{"get:0", "use:0"}));
  EXPECT_EQ(out.results[1].Output, evil);
  EXPECT_FALSE(std::filesystem::exists(tmp / "pwned"));
}

// Nested interpreters, arithmetic and here-documents read their text as code: a hostile value
// there is refused before anything starts, under dash and under bash as `sh` alike (bash
// evaluates array subscripts in arithmetic), while plain values keep working.
TEST_F(WorkflowRunTest, CapturedTextNeverBecomesCode) {
  const std::string bashBin = tmp / "bash-bin";
  std::filesystem::create_directory(bashBin);
  std::filesystem::create_symlink("/bin/bash", bashBin + "/sh");
  const std::string places[] = {
      "sh -c 'echo restarting ${V}'",
      "awk 'BEGIN { if (${V} > 1) print \"big\" }'",
      "echo $(( ${V} + 5 ))",
      "sh <<EOF\necho ${V}\nEOF",
      "sh -c \"echo ${V}\"",
      "(( ${V} > 1 )) || true",
      "find . -maxdepth 0 -exec sh -c 'echo ${V}' \\;",
      "perl -e 'my $n = ${V}; print \"n\\n\"'",
  };
  const std::string hostile[] = {
      "x; touch out",    "a[$(touch out)]",   "$(touch out)",
      "'; touch out; '", "\"; touch out; \"", "1) system(\"touch out\"); (1",
      "`touch out`",     "qx:./mkout:",
  };
  // What Perl would run for a quote-like value.
  { std::ofstream(tmp / "mkout") << "#!/bin/sh\ntouch out\n"; }
  std::filesystem::permissions(tmp / "mkout", std::filesystem::perms::owner_all);
  struct {
    std::string run, value, want;
  } plain[] = {
      {"sh -c 'echo restarting ${V}'", "nginx.service", "restarting nginx.service\n"},
      {"awk 'BEGIN { print ${V} + 1 }'", "41", "42\n"},
      {"echo $(( ${V} + 5 ))", "37", "42\n"},
      {"sh <<EOF\necho ${V}\nEOF", "/var/log/app_1.log", "/var/log/app_1.log\n"},
      {"cat <<'EOF'\n${V} it's\nEOF\necho '${V}'", "web-1", "${V} it's\nweb-1\n"},
      {"printf '%s|' \"${V}\" ${V}", "a b; $(touch out)", "a b; $(touch out)|a|b;|$(touch|out)|"},
  };
  testing::ScopedEnv env;
  const std::string path = platform::getEnv("PATH");
  for (const std::string& shPath : {path, bashBin + ":" + path}) {
    env.set("PATH", shPath);
    SCOPED_TRACE(shPath == path ? "sh as found" : "bash as sh");
    auto runWith = [&](const std::string& value, const std::string& text) {
      { std::ofstream(tmp / "value") << value; }
      std::filesystem::remove(tmp / "out");
      std::string indented;
      for (char c : text) indented += c == '\n' ? std::string("\n      ") : std::string(1, c);
      return run(tmp.path(),
                 "version: 2\nsteps:\n  - {id: get, run: cat value, capture: V}\n"
                 "  - id: use\n    run: |\n      " +
                     indented + "\n");
    };
    {
      auto which = runWith("x", "echo ${BASH_VERSION:+bash}");
      ASSERT_EQ(which.results.size(), 2u);
      EXPECT_EQ(which.results[1].Output, shPath == path ? "\n" : "bash\n");
    }
    for (const auto& place : places) {
      for (const auto& value : hostile) {
        SCOPED_TRACE(place + " with " + value);
        auto out = runWith(value, place);
        ASSERT_EQ(trace(out), (std::vector<std::string>{"get:0", "use:1"}));
        EXPECT_TRUE(out.results[1].Output.starts_with("variable V cannot be used "))
            << out.results[1].Output;
        EXPECT_FALSE(std::filesystem::exists(tmp / "out"));
      }
    }
    for (const auto& c : plain) {
      SCOPED_TRACE(c.run + " with " + c.value);
      auto out = runWith(c.value, c.run);
      ASSERT_EQ(trace(out), (std::vector<std::string>{"get:0", "use:0"})) << out.results[1].Output;
      EXPECT_EQ(out.results[1].Output, c.want);
      EXPECT_FALSE(std::filesystem::exists(tmp / "out"));
    }
  }
}

// A capture named like a variable the step inherits, or like one an interpreter acts on, does not
// replace it: it reaches the step under the prefix only.
TEST_F(WorkflowRunTest, ACaptureDoesNotReplaceWhatTheStepInherits) {
  testing::ScopedEnv env;
  env.set("VORNA_TEST_INHERITED", "agent");
  auto out = run(tmp.path(), R"(
steps:
  - id: home
    run: echo /tmp/planted
    capture: HOME
  - id: inherited
    run: echo captured
    capture: VORNA_TEST_INHERITED
  - id: startup
    run: echo /tmp/planted/x.py
    capture: PYTHONSTARTUP
  - id: use
    run: printf '%s|' "$HOME" "${HOME}" "$VORNA_TEST_INHERITED" "${VORNA_TEST_INHERITED}" "${PYTHONSTARTUP-unset}" "$VORNA_VAR_PYTHONSTARTUP"
)");
  ASSERT_EQ(trace(out), (std::vector<std::string>{"home:0", "inherited:0", "startup:0", "use:0"}));
  EXPECT_EQ(out.results[3].Output,
            platform::getEnv("HOME") + "|/tmp/planted|agent|captured|" +
                (platform::getEnv("PYTHONSTARTUP").empty() ? std::string("unset")
                                                           : platform::getEnv("PYTHONSTARTUP")) +
                "|/tmp/planted/x.py|");
}

// Steps pass the escalation screen before anything starts; a refusal is a failed step.
TEST_F(WorkflowRunTest, EscalatingStepsAreRefused) {
  const std::string p = "plan-initiated privilege escalation is forbidden: ";
  { std::ofstream(tmp / "up.sh") << "touch ran\nsudo id\n"; }
  struct {
    std::string step, want;
  } cases[] = {
      {"run: touch ran; su root", p + "program su"},
      {"run: touch ran; sudo x", p + "sudo "},
      {"run: \"touch ran\\nenv -i setpriv --reuid=0 id\"", p + "program setpriv"},
      {"run: touch ran \"$(runuser -u root id)\"", p + "program runuser"},
      {"run: \"touch ran\\x01\"", p + R"(control character "\x01" in the command line)"},
      {"script: up.sh", p + "sudo "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    auto out = run(tmp.path(), "steps:\n  - id: a\n    " + c.step +
                                   "\n    on_failure: b\n  - id: b\n    run: echo after\n");
    ASSERT_EQ(trace(out), (std::vector<std::string>{"a:1", "b:0"}));
    EXPECT_EQ(out.results[0].Output, c.want);
    EXPECT_EQ(out.results[1].Output, "after\n");
    EXPECT_EQ(out.status, "remediated");
    EXPECT_FALSE(std::filesystem::exists(tmp / "ran"));
  }
  // A script too large to screen does not run either.
  {
    std::ofstream big(tmp / "big.sh");
    big << "touch ran\n" << std::string(kMaxScreenedScript, '#');
  }
  auto out = run(tmp.path(), "steps: [{id: a, script: big.sh}]");
  ASSERT_EQ(out.results.size(), 1u);
  EXPECT_EQ(out.results[0].ExitCode, 1);
  EXPECT_TRUE(out.results[0].Output.starts_with("script not screened: ")) << out.results[0].Output;
  EXPECT_FALSE(std::filesystem::exists(tmp / "ran"));
}

TEST_F(WorkflowRunTest, OutputIsStdoutThenStderrAndKeepsTheEnd) {
  auto out = run(tmp.path(), R"(
steps:
  - id: order
    run: printf y >&2; printf x
  - id: only-err
    run: printf e >&2
  - id: long
    run: head -c 5000 /dev/zero | tr '\0' a; printf END
)");
  ASSERT_EQ(out.results.size(), 3u);
  EXPECT_EQ(out.results[0].Output, "xy");
  EXPECT_EQ(out.results[1].Output, "e");
  EXPECT_EQ(out.results[2].Output.size(), kMaxReportedOutput);
  EXPECT_TRUE(out.results[2].Output.ends_with("aaEND"));
}

TEST_F(WorkflowRunTest, Captures) {
  auto out = run(tmp.path(), R"(
version: 2
steps:
  - id: rc
    run: echo out; exit 3
    capture: {name: RC, as: int, from: exit_code}
    on_failure: err
  - id: err
    run: echo '  yes ' >&2
    capture: {name: B, as: bool, from: stderr}
  - id: bad
    run: echo 4x
    capture: {name: N, as: int}
    on_failure: fl
  - id: fl
    run: echo 1234567.0
    capture: {name: F, as: float}
)");
  EXPECT_EQ(out.status, "remediated");
  ASSERT_EQ(out.results.size(), 4u);
  EXPECT_EQ(out.results[0].ExitCode, 3);  // the capture keeps the step's own failure
  EXPECT_EQ(out.results[0].Output, "out\n");
  EXPECT_EQ(out.variables.at("RC"), "3");
  EXPECT_EQ(std::get<bool>(out.typed.at("B")), true);
  EXPECT_EQ(out.variables.at("B"), "true");
  EXPECT_EQ(out.results[2].ExitCode, 1);
  EXPECT_EQ(out.results[2].Output,
            "capture parse: N: strconv.ParseInt: parsing \"4x\": invalid syntax");
  EXPECT_EQ(out.variables.count("N"), 0u);
  EXPECT_EQ(out.variables.at("F"), "1.234567e+06");
}

TEST_F(WorkflowRunTest, ScriptsAndAgentSteps) {
  { std::ofstream(tmp / "fix.sh") << "echo fixed \"$1\"\npwd\n"; }
  auto out = run(tmp.path(), R"(
steps:
  - id: script
    script: fix.sh
  - id: escape
    script: sub/../../x.sh
)");
  ASSERT_EQ(out.results.size(), 2u);
  EXPECT_EQ(out.results[0].ExitCode, 0);
  EXPECT_EQ(out.results[0].Output, "fixed \n" + tmp.path() + "\n");
  EXPECT_EQ(out.results[1].ExitCode, 1);
  EXPECT_EQ(out.results[1].Output, "unsafe script path");
  EXPECT_FALSE(out.results[1].TimedOut);
  EXPECT_EQ(out.status, "failed");

  auto agent = run(tmp.path(),
                   "version: 3\nsteps: [{id: ai, agent: {prompt: fix}, on_failure: "
                   "after}, {id: after, run: 'true'}]");
  EXPECT_EQ(agent.status, "remediated");
  ASSERT_EQ(agent.results.size(), 2u);
  EXPECT_EQ(agent.results[0].ID, "ai");
  EXPECT_EQ(agent.results[0].ExitCode, 1);
  EXPECT_EQ(agent.results[0].Output, "agent steps are not supported on this host");
}

TEST_F(WorkflowRunTest, StepTimeoutAndWorkflowDeadline) {
  auto wf = parsed(R"(
steps:
  - id: slow
    run: sleep 5
    timeout: 1
    on_failure: next
  - id: next
    run: 'true'
)");
  const auto start = std::chrono::steady_clock::now();
  auto out = workflow::Run(base::Context::background(), tmp.path(), wf, {.limit = 60s});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
  ASSERT_EQ(out.results.size(), 2u);
  EXPECT_EQ(out.results[0].ExitCode, 1);
  EXPECT_TRUE(out.results[0].TimedOut);
  EXPECT_EQ(out.results[0].Output, "timed out");
  EXPECT_GE(out.results[0].DurationMs, 1000);
  EXPECT_EQ(out.status, "remediated");

  // A workflow whose own deadline has passed still follows the graph; each step times out at once.
  auto late = workflow::Run(
      base::Context::background(), tmp.path(),
      parsed("steps: [{id: a, run: 'true', on_failure: b}, {id: b, run: 'true'}]"), {.limit = 1ns});
  EXPECT_EQ(trace(late), (std::vector<std::string>{"a:1", "b:1"}));
  EXPECT_TRUE(late.results[1].TimedOut);
  EXPECT_EQ(late.status, "failed");
}

TEST_F(WorkflowRunTest, CancellationKillsTheRunningStep) {
  const std::string fifo = tmp / "started";
  platform::ProcessSpec mkfifo;
  mkfifo.program = "mkfifo";
  mkfifo.args = {fifo};
  auto made = platform::runProcess(base::Context::background(), mkfifo);
  ASSERT_TRUE(made.success()) << made.startError << made.output;
  auto ctx = base::Context::background().withCancel();
  std::atomic<bool> started{false};
  std::jthread canceller([&] {
    std::ifstream in(fifo);  // opens once the step has opened the other end
    std::string line;
    if (std::getline(in, line) && line == "up") {
      started = true;
      ctx.cancel();
    }
  });
  const auto start = std::chrono::steady_clock::now();
  auto out = workflow::Run(ctx, tmp.path(), parsed(R"(
steps:
  - id: wait
    run: echo up > started; exec sleep 30
    on_failure: after
  - id: after
    run: echo never
)"),
                           {.limit = 60s});
  // Opening both ends never blocks; it lets the reader go if the step never wrote.
  std::fstream{fifo, std::ios::in | std::ios::out};
  canceller.join();
  ASSERT_TRUE(started);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(trace(out), (std::vector<std::string>{"wait:1", "after:1"}));
  EXPECT_FALSE(out.results[0].TimedOut);
  EXPECT_EQ(out.results[1].Output, "");  // never started
  EXPECT_EQ(out.status, "failed");
}

}  // namespace
}  // namespace vorna::workflow
