// Workflow steps on Windows: `sh` is whatever the search path finds. A stand-in sh.exe (the test
// executable acting "stand-in-sh", support/child_program.h) first on PATH writes back the script
// it was given, so these tests see byte for byte what a step's `-c` argument carried.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/strings.h"
#include "platform/platform.h"
#include "support/child_program.h"
#include "support/parsed_workflow.h"
#include "support/temp_env.h"
#include "workflow/workflow.h"

namespace vorna::workflow {
namespace {

using namespace std::chrono_literals;

Workflow parsed(const std::string& doc) {
  return testing::parsedWorkflow(doc);
}

Workflow oneStep(std::string run) {
  Step step;
  step.ID = "a";
  step.Run = std::move(run);
  Workflow wf;
  wf.Steps.push_back(std::move(step));
  return wf;
}

class WorkflowWindowsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testing::writeChildProgram(bin / "sh.exe", {"stand-in-sh"}), "");
    env.set("PATH", bin.path() + ";" + platform::getEnv("PATH"));
  }
  RunOutcome run(const Workflow& wf) {
    return workflow::Run(base::Context::background(), work.path(), wf, {.limit = 60s});
  }

  testing::TempDir bin;
  testing::TempDir work;
  testing::ScopedEnv env;
};

// Spaces, quotes, backslashes (before a quote and at the end), what cmd.exe would act on, and
// text beyond ASCII arrive as written.
TEST_F(WorkflowWindowsTest, TheScriptArrivesIntact) {
  std::vector<std::string> scripts = {
      R"(echo "a  b" & type x | find "y" ^ 100% %PATH% %%)",
      R"(printf '%s\n' "C:\Program Files\" 'back\\"quote' trailing\)",
      "ends with two\\\\",
      "\"\\\"",
      "set X=%USERPROFILE% && echo !X! > \"C:\\out dir\\f\"",
      "echo \xC3\xBC"
      "ber \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80",
  };
  // A script whose program word is a file name pattern does not run (what it names is not
  // known before sh expands it); after a program word, the same bytes arrive as written.
  const std::vector<std::string> patterns = {"*", "*?<>|&^%PATH%"};
  for (const auto& a : testing::trickyArguments()) {
    scripts.push_back("echo " + a);
    if (!base::isBlank(a) && std::find(patterns.begin(), patterns.end(), a) == patterns.end()) {
      scripts.push_back(a);
    }
  }
  for (const auto& script : scripts) {
    SCOPED_TRACE(script);
    auto out = run(oneStep(script));
    ASSERT_EQ(out.results.size(), 1u);
    EXPECT_EQ(out.results[0].ExitCode, 0);
    EXPECT_EQ(out.results[0].Output, script);
    EXPECT_EQ(out.status, "remediated");
  }
  for (const auto& script : patterns) {
    auto out = run(oneStep(script));
    ASSERT_EQ(out.results.size(), 1u);
    EXPECT_EQ(out.results[0].ExitCode, 1);
    EXPECT_TRUE(out.results[0].Output.starts_with("command not screened: the program word "))
        << out.results[0].Output;
  }
}

// Exit statuses steer the walk, and a later step sees what an earlier one captured: references
// rewritten to the prefixed environment entries that hold the values.
TEST_F(WorkflowWindowsTest, ExitStatusesAndCaptures) {
  auto out = run(parsed(R"(
version: 2
steps:
  - id: count
    run: '42'
    capture: {name: N, as: int}
  - id: fail
    run: 'echo "${N}" & exit 3'
    capture: {name: RC, as: int, from: exit_code}
    on_failure: report
  - id: skipped
    run: 'exit 1'
  - id: report
    run: 'got ${N} and ${RC}'
)"));
  ASSERT_EQ(out.results.size(), 3u);
  EXPECT_EQ(out.results[0].ID + ":" + std::to_string(out.results[0].ExitCode), "count:0");
  EXPECT_EQ(out.results[1].ID + ":" + std::to_string(out.results[1].ExitCode), "fail:3");
  EXPECT_EQ(out.results[1].Output, "echo \"${VORNA_VAR_N}\" & exit 3\nVORNA_VAR_N=42");
  EXPECT_EQ(out.results[2].ID + ":" + std::to_string(out.results[2].ExitCode), "report:0");
  EXPECT_EQ(out.results[2].Output,
            "got ${VORNA_VAR_N} and ${VORNA_VAR_RC}\nVORNA_VAR_N=42\nVORNA_VAR_RC=3");
  EXPECT_EQ(std::get<std::int64_t>(out.typed.at("N")), 42);
  EXPECT_EQ(out.status, "remediated");
}

// A capture named PATH reaches steps under the prefix only, so `sh` is still the one the search
// path finds, and the captured text stays out of the script; inside single quotes, where a
// nested program would read it as code, such a value is refused and nothing starts.
TEST_F(WorkflowWindowsTest, CapturedTextStaysOutOfTheScript) {
  auto out = run(parsed(R"(
steps:
  - id: get
    run: C:\nowhere";$(touch x)'
    capture: PATH
  - id: use
    run: echo ${PATH} "${PATH}"
  - id: quoted
    run: echo '${PATH}'
    on_failure: after
  - id: after
    run: after
)"));
  ASSERT_EQ(out.results.size(), 4u);
  EXPECT_EQ(out.results[1].ExitCode, 0);
  EXPECT_EQ(out.results[1].Output,
            "echo ${VORNA_VAR_PATH} \"${VORNA_VAR_PATH}\"\n"
            "VORNA_VAR_PATH=C:\\nowhere\";$(touch x)'");
  EXPECT_EQ(out.results[2].ExitCode, 1);
  EXPECT_EQ(out.results[2].Output,
            "variable PATH cannot be used inside single quotes: its value is not plain (letters, "
            "digits and . _ - / : only)");
  EXPECT_EQ(out.results[3].Output, "after\nVORNA_VAR_PATH=C:\\nowhere\";$(touch x)'");
  EXPECT_EQ(out.status, "remediated");
}

// Escalating steps are refused before anything starts; the walk goes on as after any failure.
TEST_F(WorkflowWindowsTest, EscalatingStepsAreRefused) {
  const std::string p = "plan-initiated privilege escalation is forbidden: ";
  for (const auto& [line, want] : std::vector<std::pair<std::string, std::string>>{
           {"su root", p + "program su"},
           {"sudo x", p + "sudo "},
           {"env setpriv --reuid=0 id", p + "program setpriv"},
           {"echo ok & runas.exe /user:admin cmd", p + "program runas"}}) {
    SCOPED_TRACE(line);
    Workflow wf = oneStep(line);
    wf.Steps[0].OnFailure = "b";
    Step after;
    after.ID = "b";
    after.Run = "after";
    wf.Steps.push_back(after);
    auto out = run(wf);
    ASSERT_EQ(out.results.size(), 2u);
    EXPECT_EQ(out.results[0].ExitCode, 1);
    EXPECT_EQ(out.results[0].Output, want);
    EXPECT_EQ(out.results[1].Output, "after");  // the stand-in ran for b only
    EXPECT_EQ(out.status, "remediated");
  }
}

// A script step gets the script's path in the working directory as its one argument.
TEST_F(WorkflowWindowsTest, ScriptStepsNameTheirFile) {
  auto out = run(parsed("steps: [{id: s, script: fix.sh}]"));
  ASSERT_EQ(out.results.size(), 1u);
  EXPECT_EQ(out.results[0].ExitCode, 0);
  EXPECT_EQ(out.results[0].Output, "script " + (work / "fix.sh"));
}

// Without an sh on the search path a step fails with exit code 1 and no output, as a program that
// could not be started; the walk goes on as after any failure.
TEST_F(WorkflowWindowsTest, WithoutShEveryStepFails) {
  env.set("PATH", platform::joinPath(platform::getEnv("SystemRoot"), "System32"));
  auto out = run(parsed("steps: [{id: a, run: 'true', on_failure: b}, {id: b, run: 'true'}]"));
  ASSERT_EQ(out.results.size(), 2u);
  for (const auto& r : out.results) {
    EXPECT_EQ(r.ExitCode, 1) << r.ID;
    EXPECT_EQ(r.Output, "") << r.ID;
    EXPECT_FALSE(r.TimedOut) << r.ID;
  }
  EXPECT_EQ(out.status, "failed");
}

}  // namespace
}  // namespace vorna::workflow
