// The channel between the service control manager's thread and the service's handler.
#include "platform/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <thread>
#include <vector>

namespace vorna::platform {
namespace {

using namespace std::chrono_literals;
using base::Clock;
using base::Context;

constexpr auto kSafety = 30s;

const ServiceStatus kRunning{
    .state = ServiceState::Running, .acceptStop = true, .acceptShutdown = true};
const ServiceStatus kStopPending{.state = ServiceState::StopPending};

// Runs f on a thread of its own; the result is read with a safety limit.
template <class F>
auto onThread(F f) {
  return std::async(std::launch::async, std::move(f));
}

TEST(ServiceChannel, RequestsComeOutInOrderAndInterrogateCarriesTheLastReport) {
  std::vector<ServiceStatus> sent;
  ServiceChannel ch([&](const ServiceStatus& s) { sent.push_back(s); });

  ch.deliver(ServiceControl::Interrogate);  // nothing reported yet
  ch.report({.state = ServiceState::StartPending});
  ch.report(kRunning);
  ch.deliver(ServiceControl::Other, 128);
  ch.deliver(ServiceControl::Interrogate);
  ch.deliver(ServiceControl::Stop, 1);
  ch.report(kStopPending);
  ch.deliver(ServiceControl::Interrogate);
  ch.deliver(ServiceControl::Shutdown, 5);

  const std::vector<ServiceRequest> want = {
      {.control = ServiceControl::Interrogate, .current = {}},
      {.control = ServiceControl::Other, .code = 128},
      {.control = ServiceControl::Interrogate, .current = kRunning},
      {.control = ServiceControl::Stop, .code = 1},
      {.control = ServiceControl::Interrogate, .current = kStopPending},
      {.control = ServiceControl::Shutdown, .code = 5},
  };
  std::vector<ServiceRequest> got;
  while (auto r = ch.tryNext()) got.push_back(*r);
  EXPECT_EQ(got, want);
  EXPECT_EQ(sent, (std::vector<ServiceStatus>{
                      {.state = ServiceState::StartPending}, kRunning, kStopPending}));
  EXPECT_EQ(ch.current(), kStopPending);
}

TEST(ServiceChannel, WaitEndsWithARequestATimeoutACancelledContextOrTheClose) {
  struct Case {
    const char* name;
    // What ends the wait, done on the test thread while the waiter may already wait.
    std::function<void(ServiceChannel&, const Context&)> end;
    // The context the waiter is given, derived from a cancellable one.
    std::function<Context(const Context&)> ctx;
    std::optional<base::Duration> timeout;
    std::optional<ServiceControl> want;
    // The least time the wait must have taken.
    base::Duration atLeast{0};
  };
  const std::vector<Case> cases = {
      {"request", [](ServiceChannel& ch, const Context&) { ch.deliver(ServiceControl::Stop); },
       [](const Context& c) { return c; }, std::nullopt, ServiceControl::Stop},
      {"request within timeout",
       [](ServiceChannel& ch, const Context&) { ch.deliver(ServiceControl::Shutdown); },
       [](const Context& c) { return c; }, kSafety, ServiceControl::Shutdown},
      {"timeout", [](ServiceChannel&, const Context&) {}, [](const Context& c) { return c; }, 100ms,
       std::nullopt, 100ms},
      {"context deadline", [](ServiceChannel&, const Context&) {},
       [](const Context& c) { return c.withTimeout(100ms); }, std::nullopt, std::nullopt, 100ms},
      {"cancelled", [](ServiceChannel&, const Context& c) { c.cancel(); },
       [](const Context& c) { return c; }, std::nullopt, std::nullopt},
      {"cancelled with timeout", [](ServiceChannel&, const Context& c) { c.cancel(); },
       [](const Context& c) { return c; }, kSafety, std::nullopt},
      {"closed", [](ServiceChannel& ch, const Context&) { ch.close(); },
       [](const Context& c) { return c; }, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceChannel ch(nullptr);
    Context parent = Context::background().withCancel();
    Context ctx = c.ctx(parent);
    auto start = Clock::now();
    auto waiter = onThread([&] { return c.timeout ? ch.next(ctx, *c.timeout) : ch.next(ctx); });
    c.end(ch, parent);
    ASSERT_EQ(waiter.wait_for(kSafety), std::future_status::ready);
    auto got = waiter.get();
    EXPECT_GE(Clock::now() - start, c.atLeast);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->control, *c.want);
    }
  }
}

TEST(ServiceChannel, AWaitingRequestIsTakenBeforeTheContextOrTheCloseCounts) {
  ServiceChannel ch(nullptr);
  Context ctx = Context::background().withCancel();
  ch.deliver(ServiceControl::Stop);
  ch.deliver(ServiceControl::Other, 200);
  ctx.cancel();
  ch.close();
  ch.deliver(ServiceControl::Shutdown);  // after the close: dropped
  EXPECT_EQ(ch.next(ctx)->control, ServiceControl::Stop);
  EXPECT_EQ(ch.next(ctx, kSafety)->code, 200u);
  EXPECT_FALSE(ch.next(ctx).has_value());
  EXPECT_FALSE(ch.tryNext().has_value());
}

TEST(ServiceChannel, ReportsAfterTheCloseAreDropped) {
  std::vector<ServiceStatus> sent;
  ServiceChannel ch([&](const ServiceStatus& s) { sent.push_back(s); });
  ch.report(kRunning);
  ch.close();
  ch.report(kStopPending);
  EXPECT_EQ(sent, std::vector<ServiceStatus>{kRunning});
  EXPECT_EQ(ch.current(), kRunning);
}

TEST(ServiceChannel, ManyProducersLoseNothingAndKeepEachOnesOrder) {
  constexpr int kProducers = 4;
  constexpr std::uint32_t kEach = 2000;
  ServiceChannel ch(nullptr);
  std::vector<std::jthread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&ch, p] {
      for (std::uint32_t i = 0; i < kEach; ++i) {
        ch.deliver(ServiceControl::Other, static_cast<std::uint32_t>(p) * kEach + i);
      }
    });
  }
  // The consumer waits while the producers run; a lost wake-up would leave it waiting until the
  // safety limit, which the test then fails on.
  std::map<std::uint32_t, std::uint32_t> nextOf;  // producer -> the index it must send next
  Context ctx = Context::background();
  for (std::uint32_t n = 0; n < kProducers * kEach; ++n) {
    auto r = ch.next(ctx, kSafety);
    ASSERT_TRUE(r.has_value()) << "after " << n << " requests";
    std::uint32_t producer = r->code / kEach;
    EXPECT_EQ(r->code % kEach, nextOf[producer]++);
  }
  producers.clear();
  EXPECT_FALSE(ch.tryNext().has_value());
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(nextOf[p], kEach);
}

// The shape of the runner that sits on the channel: it waits for either a request or the end of
// the work it runs (which cancels the context of the wait), so the channel must let a thread
// other than the producer end the wait.
TEST(ServiceChannel, AHandlerWaitsForEitherARequestOrItsWork) {
  for (bool stopFirst : {true, false}) {
    SCOPED_TRACE(stopFirst ? "stop request" : "work ends");
    std::vector<ServiceStatus> sent;
    ServiceChannel ch([&](const ServiceStatus& s) { sent.push_back(s); });
    Context work = Context::background().withCancel();
    Context waiting = Context::background().withCancel();
    std::promise<std::uint32_t> workExit;
    auto handler = onThread([&] {
      ch.report(kRunning);
      while (auto r = ch.next(waiting)) {
        if (r->control == ServiceControl::Stop) {
          ch.report(kStopPending);
          work.cancel();
        }
      }
      return workExit.get_future().get();
    });
    // The work: ends with 3 when cancelled, with 0 by itself.
    auto worker = onThread([&] {
      if (stopFirst) {
        std::promise<void> cancelled;
        std::stop_callback cb(work.token(), [&] { cancelled.set_value(); });
        cancelled.get_future().wait();
      }
      workExit.set_value(stopFirst ? 3 : 0);
      waiting.cancel();
    });
    if (stopFirst) ch.deliver(ServiceControl::Stop);
    ASSERT_EQ(handler.wait_for(kSafety), std::future_status::ready);
    EXPECT_EQ(handler.get(), stopFirst ? 3u : 0u);
    worker.get();
    EXPECT_EQ(sent.front(), kRunning);
    EXPECT_EQ(sent.back(), stopFirst ? kStopPending : kRunning);
  }
}

}  // namespace
}  // namespace vorna::platform
