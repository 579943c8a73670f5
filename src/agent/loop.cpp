#include "agent/loop.h"

#include <thread>

#include "base/random.h"
#include "job/cycle.h"
#include "mw/mw.h"
#include "session/heartbeat.h"
#include "session/logf.h"

namespace vorna::agent {

using std::chrono::nanoseconds;

nanoseconds nextBackoff(nanoseconds backoff, nanoseconds poll) {
  if (backoff < poll) return poll;
  nanoseconds doubled = backoff * 2;
  if (doubled > kMaxBackoff) return kMaxBackoff;
  if (doubled < poll) return poll;
  return doubled;
}

bool sleepCtx(Client& c, const base::Context& ctx, nanoseconds d) {
  if (d < nanoseconds(1)) return !ctx.done();
  return c.sleeper->sleep(ctx, d);
}

int runLoop(const base::Context& ctx, Client& c, const std::string& workdir, bool once,
            nanoseconds poll, nanoseconds heartbeat) {
  // The heartbeat ends with the loop, also when the loop ends on a deleted enrollment.
  const base::Context loopCtx = ctx.withCancel();
  std::jthread beats;
  if (heartbeat > nanoseconds(0) && !once) {
    beats = std::jthread([loopCtx, &c, heartbeat] { heartbeatLoop(loopCtx, c, heartbeat); });
  }
  struct StopBeats {
    const base::Context& ctx;
    std::jthread& thread;
    ~StopBeats() {
      ctx.cancel();
      if (thread.joinable()) thread.join();
    }
  } stopBeats{loopCtx, beats};
  nanoseconds backoff = poll;
  while (true) {
    if (ctx.done()) return 0;
    auto err = Cycle(c, ctx, workdir);
    if (!err) {
      if (once) return 0;
      if (!sleepCtx(c, ctx, base::jitterWith(poll, c.sleeper->uniform()))) return 0;
      backoff = poll;
      continue;
    }
    if (base::is(*err, mw::errEnrollmentDeleted())) {
      c.logf("{}", err->message());
      return 0;
    }
    c.logf("cycle error: {}", err->message());
    if (once) return 0;
    nanoseconds wait = backoff > nanoseconds(0) ? base::jitterWith(backoff, c.sleeper->uniform())
                                                : nanoseconds(kMinFailureWait);
    if (!sleepCtx(c, ctx, wait)) return 0;
    backoff = nextBackoff(backoff, poll);
  }
}

}  // namespace vorna::agent
