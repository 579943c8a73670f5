// The job as the middleware delivers it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorna::agent {

struct JobRuntime {
  std::string Entrypoint;
};

struct JobProfile {
  std::int64_t TimeoutSeconds = 0;
};

struct InterpreterReq {
  std::string Version;
};

struct JobRequirements {
  std::vector<std::string> OS;
  std::vector<std::string> Architecture;
  std::vector<std::string> Capabilities;
  std::vector<std::string> Commands;
  std::optional<InterpreterReq> Python;
  std::optional<InterpreterReq> Powershell;
};

struct JobLease {
  std::string Host;
  std::string Resource;
  std::string Owner;
  std::int64_t TTLSeconds = 0;
};

// A job signed as a whole: the job document as the middleware wrote it, and the HMAC over its
// exact bytes.
struct JobEnvelope {
  std::string Job;
  std::string Signature;
};

struct JobResp {
  std::string ExecutionID;
  std::string PlanID;
  std::string PlanTitle;
  std::vector<std::string> Steps;
  std::string PlanVersion;
  std::string RepositoryCommit;
  std::string Signature;
  std::int64_t IssuedAt = 0;
  std::string PlanStatus;
  std::string Kind;
  std::optional<JobRuntime> Runtime;
  std::optional<JobProfile> Profile;
  std::string Host;
  std::optional<JobRequirements> Requirements;
  std::optional<JobLease> Lease;
  bool PlanRepo = false;
  // The SHA-256 of a repository job's archive, 64 lower-case hex digits; empty when the job does
  // not name one.
  std::string ArchiveSha256;
  // When present, the job to run is the one inside, once its signature holds; the fields above
  // are then only the reply's own (its executionId names the job to the middleware).
  std::optional<JobEnvelope> Envelope;
};

// Decodes one job from a poll reply. Unknown keys are ignored; wrong types are errors.
base::Result<JobResp> decodeJob(std::string_view body);

// What a reply that decodeJob refuses still says about its job: the execution id, when the reply
// is an object whose "executionId" is a non-empty string, and the envelope, when it reads. The
// middleware has handed that job to this agent, so it is answered for under its id instead of
// vanishing. Every other field is left empty; the id is empty when there is none to answer to.
JobResp decodeJobIdentity(std::string_view body);

// The per-step time limit: the profile's seconds when above zero, else 120 s.
std::chrono::seconds jobTimeout(const JobResp& job);

}  // namespace vorna::agent
