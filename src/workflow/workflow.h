// Workflows: a small program of shell steps read from YAML, checked completely before anything
// runs, then walked as a graph of steps with captured values, conditions and loops.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "exec/step.h"
#include "platform/process.h"

namespace vorna::workflow {

// A conditional jump; an empty When is the else branch.
struct Branch {
  std::string When;
  std::string Goto;
};

// A value to capture from a step; an empty Name captures nothing. `mapped` tells the typed
// (mapping) form from the plain one.
struct Capture {
  std::string Name;
  std::string As;
  std::string From;
  bool mapped = false;
};

// Read but not run here; only Prompt takes part in validation.
struct AgentBlock {
  std::string Prompt;
  std::vector<std::string> Allowed, Forbidden;
  std::int64_t MaxSteps = 0, MaxToolCalls = 0, Timeout = 0;
};

struct Step {
  std::string ID, Run, Script;
  std::optional<AgentBlock> Agent;
  std::int64_t Timeout = 0;   // seconds; zero or less means 60
  workflow::Capture Capture;  // qualified: the member has the type's name
  std::string ForEach, Next, OnFailure;
  std::vector<Branch> Branches;
};

struct Workflow {
  std::string Name;
  std::int64_t Version = 0;
  std::vector<Step> Steps;
};

// Whether the step is an agent step: an agent block with a non-empty prompt.
bool isAgentStep(const Step& step);

// Reads and validates a document without looking script paths up. Errors carry the system's
// fixed messages ("invalid yaml: …", "invalid step id '…'", …). Pure; thread-safe.
base::Result<Workflow> Parse(std::string_view document);

// As Parse, and every `script` must be an entry of files (relative paths, compared byte for byte).
base::Result<Workflow> ParseWithFiles(std::string_view document,
                                      const std::vector<std::string>& files);

// The check ParseWithFiles adds to Parse, for a workflow Parse read: every `script` must be an
// entry of files; the first that is not, in step order, is the error.
base::MaybeError checkScripts(const Workflow& wf, const std::vector<std::string>& files);

using TypedValue = std::variant<std::string, std::int64_t, double, bool, std::vector<std::string>>;

struct RunOutcome {
  std::vector<exec::StepResult> results;  // one per executed step or loop iteration
  std::string status;                     // "remediated", "not_applicable", "aborted" or "failed"
  std::map<std::string, std::string> variables;
  std::map<std::string, TypedValue> typed;
};

// Told, on the calling thread, which step's process now runs and what identifies its tree.
using StepStarted = std::function<void(const std::string& stepId, const platform::ProcessTree&)>;

// How Run runs a workflow.
struct RunOptions {
  base::Duration limit{};     // the whole run's time; zero or less: 120 s
  bool diagnoseOnly = false;  // a run to the end is "not_applicable" rather than "remediated"
  StepStarted onStarted{};    // when given, hears of each step's process as it starts
};

// Runs a validated workflow in dir, one step after the other on the calling thread, under a
// child of ctx that ends after opts.limit. Every step runs through `sh`. Never fails: every
// failure becomes a step result. Cancelling ctx kills the running step.
RunOutcome Run(const base::Context& ctx, const std::string& dir, const Workflow& wf,
               const RunOptions& opts = {});

}  // namespace vorna::workflow
