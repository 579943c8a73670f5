// Signed job envelopes come from the middleware: whatever the document and the signature, a job
// comes out only when the signature is the HMAC of the document's exact bytes, and then it is the
// reply's execution, holds no envelope of its own, names its archive when it is a repository job,
// and cannot be opened a second time.
#include <fuzzer/FuzzedDataProvider.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "job/cycle.h"
#include "job/job.h"
#include "verify/verify.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorna;
  FuzzedDataProvider in(data, size);
  const std::string secret = "fuzz-secret";
  const bool signRight = in.ConsumeBool();
  const bool sameId = in.ConsumeBool();
  std::string signature = signRight ? std::string() : in.ConsumeRandomLengthString(80);
  std::string replyId = sameId ? std::string() : in.ConsumeRandomLengthString(40);
  const std::string document = in.ConsumeRemainingBytesAsString();
  if (signRight) signature = verify::SignEnvelope(document, secret);
  if (sameId) {
    // The reply's id is the document's own where it has one, so that the later checks are reached.
    if (auto inner = agent::decodeJob(document)) replyId = inner->ExecutionID;
  }
  agent::JobResp reply;
  reply.ExecutionID = replyId;
  reply.Envelope = agent::JobEnvelope{.Job = document, .Signature = signature};
  // A fixed clock: seeds put their issue times near it.
  const auto now =
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1'800'000'000'000));
  verify::ReplaySet replay(8);
  const auto ctx = base::Context::background();
  auto job = agent::openEnvelopeAt(ctx, secret, &replay, reply, now);
  if (!job) return 0;
  if (signature != verify::SignEnvelope(document, secret)) __builtin_trap();
  if (job->ExecutionID.empty() || job->ExecutionID != replyId || job->Envelope) __builtin_trap();
  if (job->PlanRepo && !verify::isSha256Hex(job->ArchiveSha256)) __builtin_trap();
  if (agent::openEnvelopeAt(ctx, secret, &replay, reply, now)) __builtin_trap();
  return 0;
}
