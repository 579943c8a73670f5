// The record of a running job. A job that passed its gates is written down in the state
// directory before its start signal, and the record goes once its result no longer depends on
// this process. A record found at start-up belongs to a job that was running when the agent
// died: it becomes a failed result for that execution, so that none stays "running" at the
// middleware, and what is left of the job's process tree is ended.
#pragma once

#include <string>

#include "base/json.h"
#include "job/job.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "session/client.h"
#include "session/delivery.h"

namespace vorna::agent {

class RunningRecord {
 public:
  // Takes the execution's claim and writes the record (owner-only, whole); the claim is held
  // until this object goes, which is after the result is delivered or queued. Without a state
  // directory, for an id that cannot name a file, or when another live agent on the state
  // directory holds the claim, there is no record and the other calls do nothing.
  RunningRecord(Client& c, const JobResp& job);
  RunningRecord(const RunningRecord&) = delete;
  RunningRecord& operator=(const RunningRecord&) = delete;

  // Notes the step that now runs and its process tree, for the next start to end.
  void stepStarted(const std::string& stepId, const platform::ProcessTree& tree);
  // Removes the record: the result is on disk or delivered, or the job was cancelled.
  void finish();

  const std::string& path() const { return path_; }

 private:
  void write(platform::Durability durability = platform::Durability::powerLoss);

  Client& c_;
  ExecutionClaim claim_;
  std::string path_;  // empty when there is no record
  base::Json doc_;
};

// Makes the state directory, its outbox and its records' directory (owner-only) where missing and
// checks that each is this user's alone (platform::checkTrusted): results and records are read
// back and sent with the agent's credentials. The error names the first that fails.
base::MaybeError prepareStateDir(const std::string& stateDir);

// The failed result that stands in for a job the agent was running when it died: one step
// "agent" with exit code -1 that says so, and when.
base::Json interruptedResult(const base::JsonMap& record, const std::string& reportedAt);

// What a start-up reads back from a running record's bytes: its fields (none when it cannot be
// read as an object), with "executionId" set to the id its file name gives, and the process tree
// the job left.
struct LeftoverJob {
  base::JsonMap record;
  platform::ProcessTree tree{};
};
LeftoverJob readRecord(std::string_view bytes, const std::string& executionId);

// At start-up, before the first job poll: removes temporary files left by a kill during a
// write, and turns every leftover record whose claim no live agent holds into an interrupted
// result in the outbox (a record whose execution already has a result there is only removed),
// after ending what is left of its process tree. A record another agent on the same state
// directory still holds is that agent's and is left alone, as are its processes. Failures are
// logged; a record that cannot be turned into a result stays for the next start.
void recoverInterrupted(Client& c);

}  // namespace vorna::agent
