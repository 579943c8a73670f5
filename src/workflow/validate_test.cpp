#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "workflow/internal.h"
#include "workflow/workflow.h"

namespace vorna::workflow {
namespace {

// "steps:" followed by n steps "s0", "s1", … each running true.
std::string stepsDoc(int n, const std::string& head = "") {
  std::string doc = head + "steps:\n";
  for (int i = 0; i < n; ++i) doc += "  - id: s" + std::to_string(i) + "\n    run: \"true\"\n";
  return doc;
}

struct Case {
  const char* name;
  std::string doc;
  std::string want;  // the error's message; empty: valid
};

TEST(WorkflowValidate, RulesInOrder) {
  const std::vector<Case> cases = {
      {"minimal", "steps:\n  - id: a\n    run: echo hi\n", ""},
      {"version 4", "version: 4\nsteps: [{id: a, run: x}]\n", "unsupported workflow version 4"},
      {"version before steps", "version: 9\nsteps: []\n", "unsupported workflow version 9"},
      {"negative version", "version: -1\nsteps: [{id: a, run: x}]\n", ""},
      {"no steps key", "name: t\n", "workflow must have 1\u201350 steps"},
      {"empty steps", "steps: []\n", "workflow must have 1\u201350 steps"},
      {"50 steps", stepsDoc(50), ""},
      {"51 steps", stepsDoc(51), "workflow must have 1\u201350 steps"},
      {"ids valid", "steps: [{id: check-disk, run: x}, {id: 1st, run: x}]\n", ""},
      {"id upper", "steps: [{id: Check, run: x}]\n", "invalid step id 'Check'"},
      {"id dash first", "steps: [{id: -x, run: x}]\n", "invalid step id '-x'"},
      {"id underscore", "steps: [{id: a_b, run: x}]\n", "invalid step id 'a_b'"},
      {"id empty", "steps: [{run: x}]\n", "invalid step id ''"},
      {"id trailing space kept", "steps: [{id: 'a ', run: x}]\n", "invalid step id 'a '"},
      {"id duplicate", "steps: [{id: a, run: x}, {id: a, run: y}]\n", "duplicate step id 'a'"},
      {"step rules before next step", "steps: [{id: a, run: x, capture: bad}, {id: B, run: x}]\n",
       "invalid capture 'bad'"},
      {"neither run nor script", "steps: [{id: a, run: '  '}]\n",
       "step 'a' must have exactly one of run/script"},
      {"both run and script", "steps: [{id: a, run: x, script: y.sh}]\n",
       "step 'a' must have exactly one of run/script"},
      {"agent step v3", "version: 3\nsteps: [{id: a, agent: {prompt: fix it}}]\n", ""},
      {"agent step v2", "version: 2\nsteps: [{id: a, agent: {prompt: fix it}}]\n",
       "step 'a' uses agent blocks which require version: 3"},
      {"agent and run", "version: 3\nsteps: [{id: a, run: x, agent: {prompt: p}}]\n",
       "step 'a' must have exactly one of run/script or agent, not both"},
      {"agent without prompt is absent", "version: 1\nsteps: [{id: a, run: x, agent: {}}]\n", ""},
      {"scalar capture any version", "version: 3\nsteps: [{id: a, run: x, capture: OUT}]\n", ""},
      {"typed capture v1", "version: 1\nsteps: [{id: a, run: x, capture: {name: OUT}}]\n",
       "typed capture requires version 2"},
      {"typed capture v3", "version: 3\nsteps: [{id: a, run: x, capture: {name: OUT}}]\n",
       "typed capture requires version 2"},
      {"typed capture v2", "version: 2\nsteps: [{id: a, run: x, capture: {name: OUT}}]\n", ""},
      {"capture name", "steps: [{id: a, run: x, capture: 1X}]\n", "invalid capture '1X'"},
      {"capture as", "version: 2\nsteps: [{id: a, run: x, capture: {name: N, as: INT}}]\n",
       "invalid capture as 'INT'"},
      {"capture from", "version: 2\nsteps: [{id: a, run: x, capture: {name: N, from: out}}]\n",
       "invalid capture from 'out'"},
      {"exit_code needs int",
       "version: 2\nsteps: [{id: a, run: x, capture: {name: RC, from: exit_code}}]\n",
       "exit_code capture requires as int"},
      {"exit_code int",
       "version: 2\nsteps: [{id: a, run: x, capture: {name: RC, as: int, from: exit_code}}]\n", ""},
      {"nameless mapping capture", "version: 1\nsteps: [{id: a, run: x, capture: {as: bad}}]\n",
       ""},
      {"for_each v2", "version: 2\nsteps: [{id: a, run: x, for_each: \"HOST in ${HOSTS}\"}]\n", ""},
      {"for_each v1", "steps: [{id: a, run: x, for_each: \"HOST in ${HOSTS}\"}]\n",
       "for_each requires version 2"},
      {"for_each two spaces",
       "version: 2\nsteps: [{id: a, run: x, for_each: \"HOST  in ${HOSTS}\"}]\n",
       "invalid for_each 'HOST  in ${HOSTS}'"},
      {"for_each lower item",
       "version: 2\nsteps: [{id: a, run: x, for_each: \"host in ${HOSTS}\"}]\n",
       "invalid for_each 'host in ${HOSTS}'"},
      {"for_each untrimmed in message",
       "version: 2\nsteps: [{id: a, run: x, for_each: \" H in $H \"}]\n",
       "invalid for_each ' H in $H '"},
      {"when valid",
       "steps: [{id: a, run: x, branches: [{when: '${RC} >= 1', goto: a}, "
       "{when: '${STATE}==ok', goto: abort}]}]\n",
       ""},
      {"when without reference", "steps: [{id: a, run: x, branches: [{when: RC == 1, goto: a}]}]\n",
       "invalid when 'RC == 1'"},
      {"when lower name", "steps: [{id: a, run: x, branches: [{when: '${rc} == 1', goto: a}]}]\n",
       "invalid when '${rc} == 1'"},
      {"else v1", "steps: [{id: a, run: x, branches: [{goto: a}]}]\n",
       "else branch requires version 2"},
      {"else v3", "version: 3\nsteps: [{id: a, run: x, branches: [{goto: a}]}]\n",
       "else branch requires version 2"},
      {"two else", "version: 2\nsteps: [{id: a, run: x, branches: [{goto: a}, {goto: a}]}]\n",
       "else branch must be last"},
      {"else last",
       "version: 2\nsteps: [{id: a, run: x, branches: [{when: '${A} == 1', goto: "
       "a}, {goto: abort}]}]\n",
       ""},
      {"forward next", "steps: [{id: a, run: x, next: b}, {id: b, run: y, next: abort}]\n", ""},
      {"next case-sensitive", "steps: [{id: a, run: x, next: Abort}]\n", "unknown next 'Abort'"},
      {"jumps after all steps", "steps: [{id: a, run: x, next: zz}, {id: B, run: x}]\n",
       "invalid step id 'B'"},
      {"on_failure", "steps: [{id: a, run: x, on_failure: nowhere}]\n",
       "unknown on_failure 'nowhere'"},
      {"goto missing", "steps: [{id: a, run: x, branches: [{when: '${A} == 1'}]}]\n",
       "unknown goto ''"},
      {"next before on_failure", "steps: [{id: a, run: x, on_failure: p, next: q}]\n",
       "unknown next 'q'"},
      {"step id abort allowed", "steps: [{id: abort, run: x, next: abort}]\n", ""},
      {"long text cut in message", "steps: [{id: " + std::string(300, 'X') + ", run: x}]\n",
       "invalid step id '" + std::string(256, 'X') + "\u2026 (44 more bytes)'"},
  };
  for (const auto& c : cases) {
    auto wf = Parse(c.doc);
    if (c.want.empty()) {
      EXPECT_TRUE(wf.has_value()) << c.name << ": " << (wf ? "" : wf.error().message());
    } else {
      ASSERT_FALSE(wf.has_value()) << c.name;
      EXPECT_EQ(wf.error().message(), c.want) << c.name;
    }
  }
}

TEST(WorkflowValidate, ScriptsAreLookedUpOnlyWithFiles) {
  const std::vector<std::string> files = {"fix.sh", "sub/run.sh"};
  struct {
    std::string script, withFiles;
  } cases[] = {
      {"fix.sh", ""},
      {"./fix.sh", "step 'a' script './fix.sh' not in repo"},
      {"sub/run.sh", ""},
      {"'fix.sh '", "step 'a' script 'fix.sh ' not in repo"},
  };
  for (const auto& c : cases) {
    const std::string doc = "steps: [{id: a, script: " + c.script + "}]\n";
    EXPECT_TRUE(Parse(doc).has_value()) << c.script;
    auto wf = ParseWithFiles(doc, files);
    if (c.withFiles.empty()) {
      EXPECT_TRUE(wf.has_value()) << c.script;
    } else {
      ASSERT_FALSE(wf.has_value()) << c.script;
      EXPECT_EQ(wf.error().message(), c.withFiles);
    }
  }
}

TEST(WorkflowReader, ReadsEveryField) {
  auto wf = Parse(R"(
name: Disk check
version: 2
extra: ignored
steps:
  - id: first
    run: df -h
    timeout: 30
    capture: {name: USE, as: int, from: stdout, unknown: 1}
    for_each: "H in ${HOSTS}"
    next: abort
    on_failure: second
    branches:
      - when: ${USE} > 90
        goto: second
      - goto: abort
  - id: second
    script: fix.sh
    capture: OUT
  - id: "5"
    run: 5
    capture: ~
)");
  ASSERT_TRUE(wf.has_value()) << wf.error().message();
  EXPECT_EQ(wf->Name, "Disk check");
  EXPECT_EQ(wf->Version, 2);
  ASSERT_EQ(wf->Steps.size(), 3u);
  const Step& a = wf->Steps[0];
  EXPECT_EQ(a.Run, "df -h");
  EXPECT_EQ(a.Timeout, 30);
  EXPECT_EQ(a.Capture.Name, "USE");
  EXPECT_EQ(a.Capture.As, "int");
  EXPECT_EQ(a.Capture.From, "stdout");
  EXPECT_TRUE(a.Capture.mapped);
  EXPECT_EQ(a.ForEach, "H in ${HOSTS}");
  EXPECT_EQ(a.Next, "abort");
  EXPECT_EQ(a.OnFailure, "second");
  ASSERT_EQ(a.Branches.size(), 2u);
  EXPECT_EQ(a.Branches[0].When, "${USE} > 90");
  EXPECT_EQ(a.Branches[0].Goto, "second");
  EXPECT_EQ(a.Branches[1].When, "");
  const Step& b = wf->Steps[1];
  EXPECT_EQ(b.Script, "fix.sh");
  EXPECT_EQ(b.Capture.Name, "OUT");
  EXPECT_EQ(b.Capture.As, "string");
  EXPECT_EQ(b.Capture.From, "stdout");
  EXPECT_FALSE(b.Capture.mapped);
  EXPECT_EQ(wf->Steps[2].ID, "5");
  EXPECT_EQ(wf->Steps[2].Run, "5");
  EXPECT_TRUE(wf->Steps[2].Capture.Name.empty());

  auto agent = Parse(R"(
version: 3
steps:
  - id: a
    agent:
      prompt: fix it
      allowed: [ls, df]
      forbidden: [rm]
      max_steps: 5
      max_tool_calls: 7
      timeout: 9
)");
  ASSERT_TRUE(agent.has_value()) << agent.error().message();
  const auto& block = agent->Steps[0].Agent;
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->Prompt, "fix it");
  EXPECT_EQ(block->Allowed, (std::vector<std::string>{"ls", "df"}));
  EXPECT_EQ(block->Forbidden, (std::vector<std::string>{"rm"}));
  EXPECT_EQ(block->MaxSteps, 5);
  EXPECT_EQ(block->MaxToolCalls, 7);
  EXPECT_EQ(block->Timeout, 9);
  EXPECT_TRUE(isAgentStep(agent->Steps[0]));
}

TEST(WorkflowReader, ReadingErrors) {
  struct {
    const char* name;
    std::string doc;
    std::string want;
  } cases[] = {
      {"repeated key", "steps:\n  - id: a\n    run: x\n    run: y\n",
       "invalid yaml: line 4, column 5: mapping key \"run\" already defined"},
      {"repeated unknown key", "x: 1\nx: 2\nsteps: []\n",
       "invalid yaml: line 2, column 1: mapping key \"x\" already defined"},
      {"list for text", "steps:\n  - id: [a]\n    run: x\n",
       "invalid yaml: line 2, column 9: \"id\" must be text, not a list"},
      {"text for integer", "version: abc\nsteps: []\n",
       "invalid yaml: line 1, column 10: \"version\" must be an integer, not text \"abc\""},
      {"quoted integer", "steps: [{id: a, run: x, timeout: \"5\"}]\n",
       "invalid yaml: line 1, column 34: \"timeout\" must be an integer, not text \"5\""},
      {"integer out of range", "version: 99999999999999999999\n",
       "invalid yaml: line 1, column 10: \"version\" is out of range: \"99999999999999999999\""},
      {"mapping for list", "version: 3\nsteps: [{id: a, agent: {prompt: p, allowed: {a: b}}}]\n",
       "invalid yaml: line 2, column 45: \"allowed\" must be a list, not a mapping"},
      {"steps mapping", "steps: {id: a}\n",
       "invalid yaml: line 1, column 8: \"steps\" must be a list, not a mapping"},
      {"step text", "steps: [a]\n",
       "invalid yaml: line 1, column 9: a step must be a mapping, not text \"a\""},
      {"root list", "- a\n",
       "invalid yaml: line 1, column 1: the document must be a mapping, not a list"},
      {"capture list", "version: 2\nsteps: [{id: a, run: x, capture: [A]}]\n",
       "invalid yaml: capture must be a string or mapping"},
      {"syntax", "steps: [\n", "invalid yaml: line 2, column 1: end of sequence flow not found"},
  };
  for (const auto& c : cases) {
    auto wf = Parse(c.doc);
    ASSERT_FALSE(wf.has_value()) << c.name;
    EXPECT_EQ(wf.error().message(), c.want) << c.name;
  }
}

// Hostile documents end with an error, quickly, without exhausting the stack or memory.
TEST(WorkflowReader, HostileDocuments) {
  std::string junk;
  for (int i = 0; i < 4096; ++i) junk += static_cast<char>((i * 7919 + 13) % 256);
  std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) bomb += std::string(i ? ", *" : "*") + char(c - 1);
    bomb += "]\n";
  }
  std::string aliasSteps = "s: &s {id: a, run: '" + std::string(100000, 'x') + "'}\nsteps: [";
  for (int i = 0; i < 60; ++i) aliasSteps += i ? ", *s" : "*s";
  aliasSteps += "]\n";
  std::string manySteps = "s: &s {id: a, run: x}\nsteps: [";
  for (int i = 0; i < 150000; ++i) manySteps += i ? ",*s" : "*s";
  manySteps += "]\n";
  struct {
    const char* name;
    std::string doc;
  } cases[] = {
      {"binary junk", junk},
      {"nested flow sequences", std::string(100000, '[')},
      {"nested flow mappings", std::string(100000, '{')},
      {"nested block sequences",
       [] {
         std::string s;
         for (int i = 0; i < 50000; ++i) s += "- ";
         return s + "x\n";
       }()},
      {"huge scalar", "name: " + std::string(kMaxDocumentBytes, 'x') + "\n"},
      {"alias bomb as steps", bomb + "steps: *j\n"},
      {"aliased big text", aliasSteps},
      {"aliased steps", manySteps},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto wf = Parse(c.doc);
    ASSERT_FALSE(wf.has_value()) << c.name;
    EXPECT_TRUE(wf.error().message().starts_with("invalid yaml: "))
        << c.name << ": " << wf.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << c.name;
  }
  auto deep = Parse("a: " + std::string(600, '['));
  ASSERT_FALSE(deep.has_value());
  EXPECT_TRUE(deep.error().message().ends_with(": nesting too deep")) << deep.error().message();
}

}  // namespace
}  // namespace vorna::workflow
