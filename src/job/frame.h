// The frame every job kind runs in: the record of the running job, the start signal, the
// cancellation watch, and settling the result.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json.h"
#include "exec/step.h"
#include "job/cancel_watch.h"
#include "job/job.h"
#include "job/record.h"
#include "platform/process.h"
#include "session/client.h"

namespace vorna::agent {

// What a job kind's body runs with. Lives as long as the body runs, on the frame's thread.
class JobRun {
 public:
  JobRun(CancelWatch& watch, RunningRecord& record) : watch_(watch), record_(record) {}

  // The job runs under this; it ends when an operator cancels the execution.
  const base::Context& context() const { return watch_.runContext(); }
  bool cancelled() const { return watch_.cancelled(); }
  // Notes in the job's record the step that now runs and its process tree, for the next start
  // to end should the agent die meanwhile.
  void stepStarted(const std::string& stepId, const platform::ProcessTree& tree) {
    record_.stepStarted(stepId, tree);
  }
  // stepStarted as the runners take it.
  std::function<void(const std::string&, const platform::ProcessTree&)> onStepStarted() {
    return [this](const std::string& stepId, const platform::ProcessTree& tree) {
      stepStarted(stepId, tree);
    };
  }

 private:
  CancelWatch& watch_;
  RunningRecord& record_;
};

// A job kind's work: the result document to post, or nullopt when it stopped because the job
// was cancelled.
using JobBody = std::function<std::optional<base::Json>(JobRun& run)>;

// Runs a job that passed its gates: writes its record, posts the start signal, starts the
// cancellation watch, logs "Job: <title> (<execution id>)" followed by `detail`, and runs body
// under the watch. A job cancelled at the middleware posts nothing and logs "… cancelled
// mid-run"; otherwise the watch is stopped and the body's document posted, the record going once
// the result no longer depends on this process. Returns the error of the post.
base::MaybeError runJobFrame(Client& c, const base::Context& ctx, const JobResp& job,
                             std::string_view detail, const JobBody& body);

// The most of a start error a log line quotes.
inline constexpr std::size_t kMaxStartErrorLogged = 512;

// Logs "step <id> did not start: <why>" for each of steps whose program did not start
// (exec::StepResult::StartError), the reason cut to kMaxStartErrorLogged bytes: the result only
// shows exit -1 or 1 and no output.
void logNotStarted(Client& c, std::span<const exec::StepResult> steps);

}  // namespace vorna::agent
