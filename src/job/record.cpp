#include "job/record.h"

#include <fmt/chrono.h>

#include <chrono>
#include <ctime>

#include "job/result.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "session/delivery.h"
#include "session/logf.h"

namespace vorna::agent {

namespace {

// A record holds an id, a start time and a process group: a few hundred bytes.
constexpr std::size_t kMaxRecordFile = 64 * 1024;

std::string nowRfc3339() {
  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(t));
}

std::string text(const base::JsonMap& record, std::string_view key) {
  auto it = record.find(key);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

template <class T>
T number(const base::JsonMap& record, std::string_view key) {
  auto it = record.find(key);
  return it != record.end() && it->is_number_integer() ? it->get<T>() : T{};
}

// A claim left by an agent killed while it held one, with neither a record nor a result to go
// with it, goes; taking the claim first leaves one that a live agent holds alone.
void sweepClaim(Client& c, const std::string& id) {
  if (platform::exists(runningPath(c.StateDir, id))) return;  // the record's turn comes
  const std::string result = outboxPath(c, id);
  if (result.empty() || platform::exists(result)) return;  // the drain takes it
  ExecutionClaim claim(c, id);
}

}  // namespace

RunningRecord::RunningRecord(Client& c, const JobResp& job) : c_(c), claim_(c, job.ExecutionID) {
  if (c.StateDir.empty() || !usableExecutionId(job.ExecutionID)) return;
  if (!claim_.held()) {
    c.logf("job {}: another agent on this state directory holds its record; none kept here",
           job.ExecutionID);
    return;
  }
  path_ = runningPath(c.StateDir, job.ExecutionID);
  doc_ = base::Json::object();
  doc_["executionId"] = job.ExecutionID;
  doc_["planTitle"] = job.PlanTitle;
  doc_["startedAt"] = nowRfc3339();
  write();
}

void RunningRecord::stepStarted(const std::string& stepId, const platform::ProcessTree& tree) {
  if (path_.empty()) return;
  doc_["step"] = stepId;
  doc_["processGroup"] = tree.group;
  doc_["leaderStart"] = tree.leaderStart;
  doc_["boot"] = tree.boot;
  // Only a kill of the agent leaves this tree running for the next start to end; a power loss
  // ends it too. So this rewrite need not reach the disk, only the system's cache.
  write(platform::Durability::processKill);
}

void RunningRecord::finish() {
  if (path_.empty()) return;
  if (auto err = platform::removeFile(path_); err && !platform::isNotFound(*err)) {
    c_.logf("job record: {}", err->message());
  }
  path_.clear();
}

void RunningRecord::write(platform::Durability durability) {
  auto err = platform::mkdirAll(platform::dirName(path_));
  if (!err) err = platform::writeFileAtomic(path_, base::encodeJson(doc_), durability);
  // The job runs regardless; only its report after a crash is at stake.
  if (err) c_.logf("job record: {}", err->message());
}

base::Json interruptedResult(const base::JsonMap& record, const std::string& reportedAt) {
  const std::string started = text(record, "startedAt");
  std::string output = "the agent stopped while this job ran (job started " +
                       (started.empty() ? std::string("at an unknown time") : started);
  if (auto step = text(record, "step"); !step.empty()) output += ", during " + step;
  output += "; reported when the agent started again at " + reportedAt + ")";
  base::Json steps = base::Json::array();
  steps.push_back(stepJson(exec::StepResult{.ID = "agent", .ExitCode = -1, .Output = output}));
  return resultDocument({{"executionId", text(record, "executionId")},
                         {"status", "failed"},
                         {"steps", std::move(steps)}});
}

LeftoverJob readRecord(std::string_view bytes, const std::string& executionId) {
  // Only a few fields are read back; the stand-in result is a new document.
  auto record = base::parseObject(bytes);
  LeftoverJob left{.record = record ? *record : base::JsonMap::object()};
  // The file name is the execution id; a record torn or altered beyond reading still names it.
  left.record["executionId"] = executionId;
  left.tree =
      platform::ProcessTree{.group = number<std::int64_t>(left.record, "processGroup"),
                            .leaderStart = number<std::uint64_t>(left.record, "leaderStart"),
                            .boot = text(left.record, "boot")};
  return left;
}

base::MaybeError prepareStateDir(const std::string& stateDir) {
  if (stateDir.empty()) return std::nullopt;
  for (const auto& d : {stateDir, outboxDir(stateDir), runningDir(stateDir)}) {
    if (auto err = platform::mkdirAll(d)) return err;
    if (auto err = platform::checkTrusted(d)) return err;
  }
  return std::nullopt;
}

void recoverInterrupted(Client& c) {
  if (c.StateDir.empty()) return;
  const std::string dir = runningDir(c.StateDir);
  for (const auto& d : {c.StateDir, outboxDir(c.StateDir), dir}) {
    platform::removeStaleTemporaries(d);
  }
  auto entries = platform::listDir(dir);
  if (!entries) return;
  const std::string now = nowRfc3339();
  for (const auto& e : *entries) {
    if (e.isDir) continue;
    if (e.name.ends_with(".lock")) {
      sweepClaim(c, e.name.substr(0, e.name.size() - 5));
      continue;
    }
    if (!e.name.ends_with(".json")) continue;
    const std::string path = platform::joinPath(dir, e.name);
    const std::string id = e.name.substr(0, e.name.size() - 5);
    ExecutionClaim claim(c, id);
    if (!claim.held()) {
      c.logf("job {}: still run by another agent on this state directory; left alone", id);
      continue;
    }
    auto data = platform::readOwnFile(path, kMaxRecordFile);
    if (!data && platform::isNotFound(data.error())) continue;  // its agent just finished it
    if (!data) {
      // Not a file this agent wrote (a link, another user's, a device): never acted on.
      c.logf("job record {}: {}; left alone", e.name, data.error().message());
      continue;
    }
    const LeftoverJob left = readRecord(*data, id);
    if (platform::endLeftoverTree(left.tree)) {
      c.logf("job {}: ended what was left of its processes", id);
    }
    const std::string result = outboxPath(c, id);
    bool haveResult = !result.empty() && platform::exists(result);
    if (!haveResult) {
      if (auto err = queueOutbox(c, base::encodeJson(interruptedResult(left.record, now)), id,
                                 base::Error("interrupted"))) {
        continue;  // the record stays; the next start tries again
      }
      c.logf("job {}: reported as interrupted", id);
    }
    if (auto err = platform::removeFile(path)) c.logf("job record: {}", err->message());
  }
}

}  // namespace vorna::agent
