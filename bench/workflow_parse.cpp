// What reading a workflow document costs as it grows: documents of 100, 500 and 1000 steps.
// Past 50 steps validation refuses the document after it was read, so the time is the reader's;
// the time per step should stay flat.
//
//   bench_workflow_parse [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "median.h"
#include "workflow/workflow.h"

namespace {

using vorna::bench::medianMs;

std::string document(int steps) {
  std::string doc = "name: bench\nversion: 2\nsteps:\n";
  for (int i = 0; i < steps; ++i) {
    const std::string id = "s" + std::to_string(i);
    doc += "  - id: " + id + "\n    run: echo " + id + " && test -d /tmp\n    timeout: 30\n" +
           "    capture: {name: RC" + std::to_string(i) + ", as: int, from: exit_code}\n" +
           "    on_failure: abort\n    branches:\n      - when: ${RC" + std::to_string(i) +
           "} == 0\n        goto: abort\n";
  }
  return doc;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  std::printf("%8s %10s %12s %14s  (medians of %d rounds)\n", "steps", "bytes", "ms", "us/step",
              rounds);
  for (int steps : {100, 500, 1000}) {
    const std::string doc = document(steps);
    std::string message;
    double ms = medianMs(rounds, [&] {
      auto wf = vorna::workflow::Parse(doc);
      message = wf ? "" : wf.error().message();
    });
    std::printf("%8d %10zu %12.3f %14.2f  %s\n", steps, doc.size(), ms, ms * 1000 / steps,
                message.c_str());
  }
  return 0;
}
