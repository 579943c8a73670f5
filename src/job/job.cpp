#include "job/job.h"

#include <algorithm>

#include "base/json.h"

namespace vorna::agent {

using base::JsonMap;
using base::MaybeError;
using base::readField;
using base::readObject;

namespace {

MaybeError decodeInterpreter(const JsonMap& o, InterpreterReq& r) {
  return readField(o, "version", r.Version);
}

MaybeError decodeRequirements(const JsonMap& o, JobRequirements& r) {
  if (auto e = readField(o, "os", r.OS)) return e;
  if (auto e = readField(o, "architecture", r.Architecture)) return e;
  if (auto e = readField(o, "capabilities", r.Capabilities)) return e;
  if (auto e = readField(o, "commands", r.Commands)) return e;
  if (auto e = readObject(o, "python", r.Python, decodeInterpreter)) return e;
  return readObject(o, "powershell", r.Powershell, decodeInterpreter);
}

MaybeError decodeEnvelope(const JsonMap& o, JobEnvelope& e) {
  if (auto err = readField(o, "job", e.Job)) return err;
  return readField(o, "signature", e.Signature);
}

MaybeError decodeLease(const JsonMap& o, JobLease& l) {
  if (auto e = readField(o, "host", l.Host)) return e;
  if (auto e = readField(o, "resource", l.Resource)) return e;
  if (auto e = readField(o, "owner", l.Owner)) return e;
  return readField(o, "ttlSeconds", l.TTLSeconds);
}

}  // namespace

base::Result<JobResp> decodeJob(std::string_view body) {
  auto obj = base::parseObject(body);
  if (!obj) return base::fail(obj.error());
  const JsonMap& o = *obj;
  JobResp j;
  MaybeError err;
  auto step = [&](MaybeError e) {
    if (!err && e) err = std::move(e);
  };
  step(readField(o, "executionId", j.ExecutionID));
  step(readField(o, "planId", j.PlanID));
  step(readField(o, "planTitle", j.PlanTitle));
  step(readField(o, "steps", j.Steps));
  step(readField(o, "planVersion", j.PlanVersion));
  step(readField(o, "repositoryCommit", j.RepositoryCommit));
  step(readField(o, "signature", j.Signature));
  step(readField(o, "issuedAt", j.IssuedAt));
  step(readField(o, "planStatus", j.PlanStatus));
  step(readField(o, "kind", j.Kind));
  step(readObject(o, "runtime", j.Runtime, [](const JsonMap& r, JobRuntime& v) {
    return readField(r, "entrypoint", v.Entrypoint);
  }));
  step(readObject(o, "profile", j.Profile, [](const JsonMap& r, JobProfile& v) {
    return readField(r, "timeoutSeconds", v.TimeoutSeconds);
  }));
  step(readField(o, "host", j.Host));
  step(readObject(o, "requirements", j.Requirements, decodeRequirements));
  step(readObject(o, "lease", j.Lease, decodeLease));
  step(readField(o, "planRepo", j.PlanRepo));
  step(readField(o, "archiveSha256", j.ArchiveSha256));
  step(readObject(o, "envelope", j.Envelope, decodeEnvelope));
  if (err) return base::fail(*err);
  return j;
}

JobResp decodeJobIdentity(std::string_view body) {
  JobResp j;
  auto obj = base::parseObject(body);
  if (!obj) return j;
  if (readField(*obj, "executionId", j.ExecutionID)) j.ExecutionID.clear();
  if (readObject(*obj, "envelope", j.Envelope, decodeEnvelope)) j.Envelope.reset();
  return j;
}

std::chrono::seconds jobTimeout(const JobResp& job) {
  if (job.Profile && job.Profile->TimeoutSeconds > 0) {
    // Bounded so that the limit stays representable as a deadline.
    return std::chrono::seconds(std::min<std::int64_t>(job.Profile->TimeoutSeconds, 1000000000));
  }
  return std::chrono::seconds(120);
}

}  // namespace vorna::agent
