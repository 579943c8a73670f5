#include "job/cancel_watch.h"

#include "base/json.h"

namespace vorna::agent {

namespace {
// A status answer is one short object.
constexpr std::size_t kMaxStatusAnswer = 1 << 20;
}  // namespace

bool executionCancelled(Client& c, const base::Context& ctx, const std::string& executionId) {
  auto resp =
      c.http->Do(ctx, net::Request{.method = "GET",
                                   .url = c.agentURL("/executions/" + executionId + "/status"),
                                   .timeout = std::chrono::seconds(5),
                                   .maxBody = kMaxStatusAnswer});
  if (!resp || resp->status != 200 || resp->truncated) return false;
  auto obj = base::parseObject(resp->body);
  if (!obj) return false;
  std::string status;
  if (base::readField(*obj, "status", status)) return false;
  return status == "cancelled";
}

CancelWatch::CancelWatch(Client& c, const base::Context& ctx, std::string executionId)
    : run_(ctx.withCancel()),
      watcherStop_(ctx.withCancel()),
      cancelled_(std::make_shared<std::atomic<bool>>(false)) {
  watcher_ = std::jthread([&c, sleeper = c.watchSleeper, stopCtx = watcherStop_, run = run_,
                           flag = cancelled_, id = std::move(executionId)] {
    while (true) {
      // Asked under the watcher's own context, so that stop() also ends a request in flight.
      if (executionCancelled(c, stopCtx, id)) {
        flag->store(true);
        run.cancel();
        return;
      }
      if (!sleeper->sleep(stopCtx, kCancelPollInterval)) return;
    }
  });
}

void CancelWatch::stop() {
  std::call_once(stopOnce_, [this] {
    watcherStop_.cancel();
    run_.cancel();
    if (watcher_.joinable()) watcher_.join();
  });
}

CancelWatch::~CancelWatch() {
  stop();
}

}  // namespace vorna::agent
