// Test support: the faults of a flaky link to the middleware, drawn from a seed, for a FaultProxy
// in front of it (the chaos test, the soak benchmark).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/fault_proxy.h"

namespace vorna::testing {

// Draws from a seeded generator without the library's distributions, whose results differ
// between standard libraries.
class Rng {
 public:
  explicit Rng(std::uint64_t seed) : gen_(seed) {}
  std::uint64_t below(std::uint64_t n) { return n == 0 ? 0 : gen_() % n; }
  bool percent(int p) { return below(100) < static_cast<std::uint64_t>(p); }
  std::chrono::milliseconds between(int lo, int hi) {
    return std::chrono::milliseconds(lo + static_cast<int>(below(hi - lo + 1)));
  }

 private:
  std::mt19937_64 gen_;
};

// What a request to the middleware is about.
struct Route {
  enum Kind { Other, Poll, Start, Result, Capabilities } kind = Other;
  std::string eid;  // of a start signal
};

inline Route classify(const std::string& method, const std::string& target) {
  std::vector<std::string> segs;
  std::string path = target.substr(0, target.find('?'));
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    segs.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  // "", "agent", id, token, then the route's own segments.
  if (segs.size() < 5 || segs[1] != "agent") return {};
  std::vector<std::string> rest(segs.begin() + 4, segs.end());
  if (method == "GET" && rest == std::vector<std::string>{"job"}) return {Route::Poll, ""};
  if (method == "POST" && rest == std::vector<std::string>{"result"}) return {Route::Result, ""};
  if (method == "POST" && rest == std::vector<std::string>{"capabilities"}) {
    return {Route::Capabilities, ""};
  }
  if (method == "POST" && rest.size() == 3 && rest[0] == "executions" && rest[2] == "start") {
    return {Route::Start, rest[1]};
  }
  return {};
}

// The faults flakyLink draws, in the order the callers count them.
enum class LinkFault {
  Closed,      // the client connection closed before anything was forwarded
  AnswerLost,  // forwarded and committed, the answer cut off
  HeldRequest,
  HeldAnswer,
};

// What a flaky link does to one request: 5% are cut before they are forwarded; of the rest, a
// result, start signal or capability report has its answer cut off in 6%, and a result is held
// 0.1 to 1.5 s before it is forwarded in 4%, or else its answer is in 4%. `drawn` hears of each
// fault.
inline FaultProxy::Plan flakyLink(Rng& rng, const Route& route,
                                  const std::function<void(LinkFault)>& drawn) {
  FaultProxy::Plan plan;
  if (rng.percent(5)) {
    drawn(LinkFault::Closed);
    plan.action = FaultProxy::Action::Close;
    return plan;
  }
  const bool post = route.kind == Route::Result || route.kind == Route::Start ||
                    route.kind == Route::Capabilities;
  if (post && rng.percent(6)) {
    drawn(LinkFault::AnswerLost);
    plan.action = FaultProxy::Action::LoseAnswer;
  }
  if (route.kind == Route::Result && rng.percent(4)) {
    drawn(LinkFault::HeldRequest);
    plan.holdRequest = rng.between(100, 1500);
  } else if (route.kind == Route::Result && plan.action == FaultProxy::Action::Forward &&
             rng.percent(4)) {
    drawn(LinkFault::HeldAnswer);
    plan.holdAnswer = rng.between(100, 1500);
  }
  return plan;
}

}  // namespace vorna::testing
