// What the workflow runner adds to each step: 50 steps of `true` through workflow::Run against 50
// runs of `sh -c true` through the launcher itself, in the same process.
//
//   bench_workflow_steps [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "median.h"
#include "platform/process.h"
#include "workflow/workflow.h"

namespace {

using vorna::bench::medianMs;

}  // namespace

int main(int argc, char** argv) {
  using namespace vorna;
  // Text that is not a number reads as 0, so "abc", "0" and "-3" all give one round.
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // Also the most steps validation accepts: with a larger count Parse fails and the program ends
  // with 1 before measuring.
  constexpr int kSteps = 50;
  std::string doc = "steps:\n";
  // The quotes keep `true` a YAML string; bare, it would be a boolean.
  for (int i = 0; i < kSteps; ++i) doc += "  - id: s" + std::to_string(i) + "\n    run: \"true\"\n";
  // Parsed once, outside the timed part, so the runner's figure holds no reading cost.
  auto wf = workflow::Parse(doc);
  if (!wf) {
    std::fprintf(stderr, "%s\n", wf.error().message().c_str());
    return 1;
  }
  const std::string dir = std::filesystem::temp_directory_path().string();
  const auto ctx = base::Context::background();
  // Both measurements clear this and neither sets it again: one failed step still lets the figures
  // print, but the exit status is 1.
  bool ok = true;
  double direct = medianMs(rounds, [&] {
    for (int i = 0; i < kSteps; ++i) {
      auto r = platform::runProcess(ctx, platform::ProcessSpec{.program = "sh",
                                                               .args = {"-c", "true"},
                                                               .dir = dir,
                                                               .env = std::nullopt,
                                                               .combineOutput = false});
      ok = ok && r.success();
    }
  });
  double runner = medianMs(rounds, [&] {
    auto out = workflow::Run(ctx, dir, *wf, {.limit = std::chrono::seconds(120)});
    // The count matters as well as the status, since a run that skipped steps would look faster
    // than it is.
    ok = ok && out.status == "remediated" && out.results.size() == kSteps;
  });
  std::printf("%d steps, medians of %d rounds\n", kSteps, rounds);
  std::printf("  launcher directly   %9.2f ms  (%.3f ms/step)\n", direct, direct / kSteps);
  std::printf("  workflow::Run       %9.2f ms  (%.3f ms/step)\n", runner, runner / kSteps);
  // 55 ms against 50 ms prints 1.100: the runner adds a tenth.
  std::printf("  ratio               %9.3f\n", runner / direct);
  return ok ? 0 : 1;
}
