// The complete check of a document before anything runs, and the two entry points built on it.
#include <unordered_set>

#include "base/strings.h"
#include "workflow/internal.h"

namespace vorna::workflow {

namespace {

// Document text in a message stays short.
constexpr std::size_t kMaxQuoted = 256;

std::string q(std::string_view s) {
  return "'" + base::excerpt(s, kMaxQuoted) + "'";
}

base::MaybeError failWith(std::string message) {
  return base::Error(std::move(message));
}

bool isJumpTarget(const std::string& target, const std::unordered_set<std::string>& ids) {
  return target == "abort" || ids.contains(target);
}

}  // namespace

bool isAgentStep(const Step& step) {
  return step.Agent && !step.Agent->Prompt.empty();
}

base::MaybeError validate(std::string_view name, std::int64_t version,
                          const std::vector<Step>& steps, const ScriptLookup& scripts) {
  (void)name;  // a title only
  if (version > 3) return failWith("unsupported workflow version " + std::to_string(version));
  if (steps.empty() || steps.size() > kMaxSteps) {
    return failWith("workflow must have 1\u201350 steps");
  }
  std::unordered_set<std::string> fileSet;
  if (scripts.files != nullptr) fileSet.insert(scripts.files->begin(), scripts.files->end());
  std::unordered_set<std::string> ids;
  for (const Step& s : steps) {
    if (!isStepID(s.ID)) return failWith("invalid step id " + q(s.ID));
    if (!ids.insert(s.ID).second) return failWith("duplicate step id " + q(s.ID));
    const bool runBlank = base::isBlank(s.Run);
    const bool scriptBlank = base::isBlank(s.Script);
    if (isAgentStep(s)) {
      if (version != 3) {
        return failWith("step " + q(s.ID) + " uses agent blocks which require version: 3");
      }
      if (!runBlank || !scriptBlank) {
        return failWith("step " + q(s.ID) +
                        " must have exactly one of run/script or agent, not both");
      }
    } else {
      if (runBlank == scriptBlank) {
        return failWith("step " + q(s.ID) + " must have exactly one of run/script");
      }
      if (scripts.files != nullptr && !scriptBlank && !fileSet.contains(s.Script)) {
        return failWith("step " + q(s.ID) + " script " + q(s.Script) + " not in repo");
      }
    }
    const Capture& c = s.Capture;
    if (!c.Name.empty()) {
      if (c.mapped && version != 2) return failWith("typed capture requires version 2");
      if (!isVariableName(c.Name)) return failWith("invalid capture " + q(c.Name));
      if (c.As != "string" && c.As != "int" && c.As != "float" && c.As != "bool" &&
          c.As != "list") {
        return failWith("invalid capture as " + q(c.As));
      }
      if (c.From != "stdout" && c.From != "stderr" && c.From != "exit_code") {
        return failWith("invalid capture from " + q(c.From));
      }
      if (c.From == "exit_code" && c.As != "int") {
        return failWith("exit_code capture requires as int");
      }
    }
    auto header = base::trimSpace(s.ForEach);
    if (!header.empty()) {
      if (version != 2) return failWith("for_each requires version 2");
      if (!matchLoopHeader(header)) return failWith("invalid for_each " + q(s.ForEach));
    }
    for (std::size_t i = 0; i < s.Branches.size(); ++i) {
      const Branch& b = s.Branches[i];
      if (!b.When.empty() && !matchCondition(b.When)) {
        return failWith("invalid when " + q(b.When));
      }
      if (b.When.empty()) {
        if (version != 2) return failWith("else branch requires version 2");
        if (i + 1 != s.Branches.size()) return failWith("else branch must be last");
      }
    }
  }
  for (const Step& s : steps) {
    if (!s.Next.empty() && !isJumpTarget(s.Next, ids)) return failWith("unknown next " + q(s.Next));
    if (!s.OnFailure.empty() && !isJumpTarget(s.OnFailure, ids)) {
      return failWith("unknown on_failure " + q(s.OnFailure));
    }
    for (const Branch& b : s.Branches) {
      if (!isJumpTarget(b.Goto, ids)) return failWith("unknown goto " + q(b.Goto));
    }
  }
  return std::nullopt;
}

namespace {

base::Result<Workflow> parse(std::string_view document, const ScriptLookup& scripts) {
  auto wf = readDocument(document);
  if (!wf) return wf;
  if (auto err = validate(wf->Name, wf->Version, wf->Steps, scripts)) {
    return std::unexpected(*err);
  }
  return wf;
}

}  // namespace

base::Result<Workflow> Parse(std::string_view document) {
  return parse(document, {.files = nullptr});
}

base::Result<Workflow> ParseWithFiles(std::string_view document,
                                      const std::vector<std::string>& files) {
  return parse(document, {.files = &files});
}

}  // namespace vorna::workflow
