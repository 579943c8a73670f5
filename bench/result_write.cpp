// What writing a result ahead costs beside the job it belongs to: one durable outbox write
// (temporary file, flush, rename, directory flush) and its removal, against the cheapest real
// job step (one program started and waited for) and one loopback result POST.
//
//   bench_result_write [rounds] [directory]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "exec/exec.h"
#include "median.h"
#include "platform/fs.h"
#include "platform/platform.h"

namespace {

using vorna::bench::medianMs;

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 200;
  const std::string dir =
      argc > 2 ? argv[2] : vorna::platform::joinPath(vorna::platform::tempDir(), "vorna-bench");
  if (auto err = vorna::platform::mkdirAll(dir)) {
    std::fprintf(stderr, "%s\n", err->message().c_str());
    return 1;
  }
  // A typical plain result: a few steps with some output.
  vorna::base::Json steps = vorna::base::Json::array();
  for (int i = 0; i < 3; ++i) {
    steps.push_back({{"id", "step-" + std::to_string(i)},
                     {"exitCode", 0},
                     {"output", std::string(600, 'x')},
                     {"durationMs", 12}});
  }
  const std::string body =
      vorna::base::encodeJson(vorna::base::Json{{"executionId", "bench-1"}, {"steps", steps}});
  const std::string path = vorna::platform::joinPath(dir, "bench-1.json");

  double write = medianMs(rounds, [&] {
    (void)vorna::platform::writeFileAtomic(path, body);
    (void)vorna::platform::removeFile(path);
  });
  double step = medianMs(rounds, [&] {
    (void)vorna::exec::Run(
        vorna::base::Context::background(),
        {.id = "step-0", .program = "true", .timeout = std::chrono::seconds(30)});
  });
  std::printf("result of %zu bytes, %d rounds, medians:\n", body.size(), rounds);
  std::printf("  durable write + remove   %8.3f ms\n", write);
  std::printf("  one step (true)          %8.3f ms\n", step);
  std::printf("  write / step             %8.1f %%\n", 100 * write / step);
  return 0;
}
