#include "agent/job.h"

#include <algorithm>

namespace vorna::agent {

using base::Json;
using base::MaybeError;
using base::readField;

namespace {

// Reads key as a nested object into out (absent or null leaves it unset).
template <class T, class Fn>
MaybeError readObject(const Json& obj, const char* key, std::optional<T>& out, Fn decode) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_object()) {
    return base::Error("json: cannot unmarshal " + base::jsonTypeName(*it) + " into field \"" +
                       key + "\" of type object");
  }
  T value{};
  if (auto err = decode(*it, value)) return err;
  out = std::move(value);
  return std::nullopt;
}

MaybeError decodeInterpreter(const Json& o, InterpreterReq& r) {
  return readField(o, "version", r.Version);
}

MaybeError decodeRequirements(const Json& o, JobRequirements& r) {
  if (auto e = readField(o, "os", r.OS)) return e;
  if (auto e = readField(o, "architecture", r.Architecture)) return e;
  if (auto e = readField(o, "capabilities", r.Capabilities)) return e;
  if (auto e = readField(o, "commands", r.Commands)) return e;
  if (auto e = readObject(o, "python", r.Python, decodeInterpreter)) return e;
  return readObject(o, "powershell", r.Powershell, decodeInterpreter);
}

MaybeError decodeLease(const Json& o, JobLease& l) {
  if (auto e = readField(o, "host", l.Host)) return e;
  if (auto e = readField(o, "resource", l.Resource)) return e;
  if (auto e = readField(o, "owner", l.Owner)) return e;
  return readField(o, "ttlSeconds", l.TTLSeconds);
}

}  // namespace

base::Result<JobResp> decodeJob(std::string_view body) {
  auto obj = base::parseObject(body);
  if (!obj) return base::fail(obj.error());
  const Json& o = *obj;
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
  step(readObject(o, "runtime", j.Runtime, [](const Json& r, JobRuntime& v) {
    return readField(r, "entrypoint", v.Entrypoint);
  }));
  step(readObject(o, "profile", j.Profile, [](const Json& r, JobProfile& v) {
    return readField(r, "timeoutSeconds", v.TimeoutSeconds);
  }));
  step(readField(o, "host", j.Host));
  step(readObject(o, "requirements", j.Requirements, decodeRequirements));
  step(readObject(o, "lease", j.Lease, decodeLease));
  step(readField(o, "planRepo", j.PlanRepo));
  if (err) return base::fail(*err);
  return j;
}

Json stepJson(const StepResult& s) {
  Json o = Json::object();
  o["id"] = s.ID;
  o["exitCode"] = s.ExitCode;
  o["output"] = s.Output;
  o["durationMs"] = s.DurationMs;
  if (s.TimedOut) o["timedOut"] = true;
  if (s.Iteration) o["iteration"] = *s.Iteration;
  return o;
}

Json resultDocument(std::vector<std::pair<std::string, Json>> fields) {
  std::sort(fields.begin(), fields.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  Json o = Json::object();
  for (auto& [k, v] : fields) o[k] = std::move(v);
  return o;
}

Json plainResult(const std::string& executionId, const std::vector<StepResult>& steps) {
  Json list = Json::array();
  for (const auto& s : steps) list.push_back(stepJson(s));
  return resultDocument({{"executionId", executionId}, {"steps", std::move(list)}});
}

Json refusalResult(const std::string& executionId, const std::string& status,
                   const std::string& category, const std::string& message) {
  Json list = Json::array();
  list.push_back(stepJson(StepResult{category, 1, message, 0, false, std::nullopt}));
  return resultDocument(
      {{"executionId", executionId}, {"status", status}, {"steps", std::move(list)}});
}

std::chrono::seconds jobTimeout(const JobResp& job) {
  if (job.Profile && job.Profile->TimeoutSeconds > 0) {
    // Bounded so that the limit stays representable as a deadline.
    return std::chrono::seconds(std::min<std::int64_t>(job.Profile->TimeoutSeconds, 1000000000));
  }
  return std::chrono::seconds(120);
}

}  // namespace vorna::agent
