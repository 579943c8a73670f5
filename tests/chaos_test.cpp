// A seeded chaos run of the built agent. Plain jobs are handed out through a fault-injecting
// proxy while the agent is killed with SIGKILL at random and at chosen moments (a result on the
// wire, the outbox file half written or just renamed, a result just accepted, a job being
// recorded or its step running) and started again; then one clean run lets it drain. Every
// execution the agent took on must end with a result the middleware accepted.
//
// VORNA_CHAOS_JOBS and VORNA_CHAOS_SEED change the size and the seed; VORNA_CHAOS_KILLS=0 and
// VORNA_CHAOS_FAULTS=0 leave out the kills or the faults; VORNA_CHAOS_LOG names a file that keeps
// the agent's output; VORNA_CHAOS_VERBOSE=1 prints a line for every life. scripts/chaos sets them.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "devmw/server.h"
#include "support/agent_bin.h"
#include "support/child_process.h"
#include "support/dir_watch.h"
#include "support/fault_proxy.h"
#include "support/files.h"
#include "support/link_faults.h"
#include "support/temp_env.h"

namespace vorna {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::Json;
using Clock = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;
using testing::classify;
using testing::FaultProxy;
using testing::Rng;
using testing::Route;

constexpr int kShortJobs = 150;
constexpr std::uint64_t kDefaultSeed = 20240611;
// Safety nets only: every wait ends on an event long before these.
constexpr auto kQuiesceLimit = 30s;
constexpr auto kFinalLimit = 90s;
constexpr auto kStopLimit = 60s;
const std::string kResultRoute = "/agent/[^/]+/[^/]+/result";

struct Settings {
  int jobs = kShortJobs;
  std::uint64_t seed = kDefaultSeed;
  bool kills = true;
  bool faults = true;
  std::string log;       // keeps the agent's output when set
  bool verbose = false;  // a line for every life on standard error
};

std::optional<std::uint64_t> envNumber(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  char* end = nullptr;
  auto n = std::strtoull(v, &end, 10);
  if (*end != '\0') {
    ADD_FAILURE() << name << " is not a number: " << v;
    return std::nullopt;
  }
  return n;
}

Settings settingsFromEnv() {
  Settings s;
  if (auto n = envNumber("VORNA_CHAOS_JOBS")) s.jobs = static_cast<int>(*n);
  if (auto n = envNumber("VORNA_CHAOS_SEED")) s.seed = *n;
  if (auto n = envNumber("VORNA_CHAOS_KILLS")) s.kills = *n != 0;
  if (auto n = envNumber("VORNA_CHAOS_FAULTS")) s.faults = *n != 0;
  if (const char* log = std::getenv("VORNA_CHAOS_LOG")) s.log = log;
  if (auto n = envNumber("VORNA_CHAOS_VERBOSE")) s.verbose = *n != 0;
  return s;
}

// The moments the agent is killed at. Delay is a random moment; the others wait for an event.
enum class Kill {
  Delay,
  JobReceived,     // a job was just passed on to the agent
  ResultInFlight,  // a result request reached the proxy and is not answered yet
  OutboxTmp,       // an outbox file is being written
  OutboxRenamed,   // an outbox file was just renamed into place
  ResultAccepted,  // the middleware's 2xx for a result was just passed on
  RunningRecord,   // a job's running record appeared
  StepHeld,        // a step that waits for a release file runs
  Count,
};
constexpr std::array<const char*, static_cast<std::size_t>(Kill::Count)> kKillNames = {
    "delay",          "job-received",    "result-in-flight", "outbox-tmp",
    "outbox-renamed", "result-accepted", "running-record",   "step-held"};

enum class Fault {
  Closed,      // the client connection closed before anything was forwarded
  AnswerLost,  // forwarded and committed, the answer cut off
  HeldRequest,
  HeldAnswer,
  Answer5xx,  // the middleware answered a result with 5xx (a scripted period)
  Held5xx,    // such an answer held for a while first
  MwRestart,
  MwDown,  // a request found the middleware stopped
  Count,
};
constexpr std::array<const char*, static_cast<std::size_t>(Fault::Count)> kFaultNames = {
    "closed", "answer-lost", "held-request", "held-answer",
    "5xx",    "held-5xx",    "mw-restart",   "mw-down"};
// The link's own faults come first, in the same order.
static_assert(static_cast<int>(Fault::Closed) == static_cast<int>(testing::LinkFault::Closed) &&
              static_cast<int>(Fault::HeldAnswer) ==
                  static_cast<int>(testing::LinkFault::HeldAnswer));

std::string executionIdOf(const std::string& json) {
  auto doc = base::parseJson(json);
  if (!doc || !doc->is_object()) return {};
  auto it = doc->find("executionId");
  return it != doc->end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool isTmpName(const std::string& name) {
  return name.starts_with('.') && name.ends_with(".tmp");
}

// The .json entries of a directory.
std::vector<std::string> jsonEntries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    auto name = e.path().filename().string();
    if (name.ends_with(".json") && !isTmpName(name)) out.push_back(name);
  }
  return out;
}

class ChaosRun {
 public:
  explicit ChaosRun(Settings s) : s_(std::move(s)), rng_(s_.seed), proxyRng_(s_.seed ^ 0x5eed) {}

  void run() {
    setUp();
    if (::testing::Test::HasFatalFailure()) return;
    const auto chaosLimit = Clock::now() + 60s + 1s * s_.jobs;
    if (s_.kills) {
      while (!completeNow()) {
        if (Clock::now() > chaosLimit) {
          ADD_FAILURE() << "the chaos phase did not finish: " << pendingText();
          break;
        }
        chaosLife();
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
    finalLife();
    if (::testing::Test::HasFatalFailure()) return;
    check();
  }

  ~ChaosRun() {
    // Every thread that calls back into this object ends before its members go.
    if (child_) {
      child_->signal(SIGKILL);
      child_->join();
      child_.reset();
    }
    watch_.reset();
    if (proxy_) proxy_->stop();
    mw_.stop();
    killStrays(false);
  }

 private:
  struct Exec {
    Json job;
    bool hold = false;
    std::string claimedBy;  // the first sign that the agent took the job on; empty: none yet
    int redelivered = 0;
  };
  // One agent process's life.
  struct Plan {
    Kill trigger = Kill::Delay;
    int skip = 0;  // matching events let pass first
    ms lifetime{0};
    std::size_t window = 1;  // jobs kept waiting in the middleware's queue
    bool flaky = false;      // per-request faults in the proxy
    int answers5xx = 0;      // results answered 5xx from the start of the life
    std::optional<ms> held5xx;
    std::optional<ms> outageAt;  // the middleware stops then
    ms outage{0};
  };

  void setUp() {
    for (auto* d : {&state_, &outbox_, &running_, &started_, &done_, &release_, &work_, &sync_,
                    &config_, &home_, &cache_}) {
      fs::create_directories(*d);
    }
    // The agent keeps its state owner-only; the directories are made here first so that the
    // watch sees the very first entry.
    fs::permissions(state_, fs::perms::owner_all);
    fs::permissions(outbox_, fs::perms::owner_all);
    fs::permissions(running_, fs::perms::owner_all);
    ASSERT_FALSE(mw_.start());
    mwPort_ = mw_.port();
    creds_ = mw_.addAgent("chaos-host");
    proxy_ = std::make_unique<FaultProxy>(
        mwPort_, FaultProxy::Hooks{
                     .onAccept = [this](std::uint64_t conn) { onAccept(conn); },
                     .onRequest = [this](const FaultProxy::Exchange& ex) { return onRequest(ex); },
                     .onDone = [this](const FaultProxy::Exchange& ex) { onDone(ex); },
                 });
    ASSERT_EQ(proxy_->start(), "");
    watch_ = std::make_unique<testing::DirWatch>(
        std::vector<std::string>{outbox_, running_, started_, done_}, sync_,
        [this](const std::string& dir, const std::string& name, std::uint32_t mask) {
          onEntry(dir, name, mask);
        });
    ASSERT_EQ(watch_->error(), "");

    std::vector<std::string> ids;
    for (int i = 0; i < s_.jobs; ++i) {
      char id[32];
      std::snprintf(id, sizeof id, "job-%05d", i);
      ids.emplace_back(id);
    }
    for (std::size_t i = ids.size(); i > 1; --i) std::swap(ids[i - 1], ids[rng_.below(i)]);
    for (const auto& id : ids) {
      Exec e;
      e.hold = rng_.percent(20);
      std::string step = "touch " + done_ + "/" + id;
      if (e.hold) {
        // Waits for its release file; bounded, so a step left behind cannot run for ever.
        step = "sh -c 'touch " + started_ + "/" + id + "; n=0; while [ ! -e " + release_ + "/" +
               id + " ] && [ $n -lt 6000 ]; do sleep 0.05; n=$((n+1)); done; touch " + done_ + "/" +
               id + "'";
      }
      e.job = Json{{"executionId", id}, {"steps", Json::array({step})}};
      execs_[id] = std::move(e);
      order_.push_back(id);
    }
  }

  // --- events from the proxy and the watch (any thread) ---

  void onAccept(std::uint64_t conn) {
    std::lock_guard lock(mu_);
    connOwner_[conn] = life_;
  }

  FaultProxy::Plan onRequest(const FaultProxy::Exchange& ex) {
    const Route route = classify(ex.method, ex.target);
    FaultProxy::Plan plan;
    std::lock_guard lock(mu_);
    if (route.kind == Route::Poll) ++polls_;
    if (route.kind == Route::Start) claim(route.eid, "start signal");
    if (route.kind == Route::Result) claim(executionIdOf(ex.body), "result request");
    changed_.notify_all();
    if (route.kind == Route::Result && fire(Kill::ResultInFlight)) {
      // Half of these reach the middleware after the agent died, half never do.
      if (proxyRng_.percent(50)) plan.action = FaultProxy::Action::Close;
      return plan;
    }
    if (!flaky_) return plan;
    return testing::flakyLink(proxyRng_, route, [this](testing::LinkFault f) {
      count(static_cast<Fault>(static_cast<int>(f)));
    });
  }

  void onDone(const FaultProxy::Exchange& ex) {
    const Route route = classify(ex.method, ex.target);
    std::lock_guard lock(mu_);
    if (ex.status == 0 && ex.action != FaultProxy::Action::Close) count(Fault::MwDown);
    if (route.kind == Route::Poll && ex.status == 200) {
      const std::string eid = executionIdOf(ex.answer);
      if (!eid.empty()) {
        ++popped_;
        lastHandout_ = polls_;
        const int owner = connOwner_.count(ex.conn) ? connOwner_[ex.conn] : 0;
        // A connection of an agent already buried cannot lead to the job being taken on.
        if (owner <= buried_) {
          redeliverIfUnclaimed(eid);
        } else {
          handedTo_[owner].push_back(eid);
          if (ex.delivered) fire(Kill::JobReceived);
        }
      }
    }
    if (route.kind == Route::Result) {
      if (ex.status >= 500) count(Fault::Answer5xx);
      if (ex.status >= 200 && ex.status <= 299) {
        const std::string eid = executionIdOf(ex.body);
        if (execs_.count(eid)) answered_.insert(eid);
        if (ex.delivered) fire(Kill::ResultAccepted);
      }
    }
    changed_.notify_all();
  }

  void onEntry(const std::string& dir, const std::string& name, std::uint32_t mask) {
    std::lock_guard lock(mu_);
    if (dir == outbox_) {
      if (isTmpName(name) && (mask & IN_CREATE)) fire(Kill::OutboxTmp);
      if (name.ends_with(".json") && !isTmpName(name) && (mask & IN_MOVED_TO)) {
        fire(Kill::OutboxRenamed);
      }
    } else if (dir == running_) {
      // A record only counts once it is in place: a half-written one is no record at all.
      if (name.ends_with(".json") && !isTmpName(name) && (mask & (IN_CREATE | IN_MOVED_TO))) {
        claim(name.substr(0, name.size() - 5), "running record");
        fire(Kill::RunningRecord);
      }
    } else if (dir == started_) {
      claim(name, "step started");
      auto it = execs_.find(name);
      if (it != execs_.end() && it->second.hold && startedThisLife_.insert(name).second &&
          !fire(Kill::StepHeld)) {
        testing::writeText(release_ + "/" + name, "");
      }
    } else if (dir == done_) {
      claim(name, "step finished");
    }
    changed_.notify_all();
  }

  // --- shared state helpers (mu_ held) ---

  void claim(const std::string& eid, const char* how) {
    auto it = execs_.find(eid);
    if (it != execs_.end() && it->second.claimedBy.empty()) it->second.claimedBy = how;
  }

  void redeliverIfUnclaimed(const std::string& eid) {
    auto it = execs_.find(eid);
    if (it == execs_.end() || !it->second.claimedBy.empty()) return;
    ++it->second.redelivered;
    ++redelivered_;
    redeliver_.push_back(eid);
  }

  void count(Fault f) { ++faults_[static_cast<std::size_t>(f)]; }

  // Kills the agent when `kind` is this life's armed trigger and its skips are used up.
  bool fire(Kill kind) {
    if (!armed_ || trigger_ != kind) return false;
    if (skip_ > 0) {
      --skip_;
      return false;
    }
    return killAgent(kind);
  }

  bool killAgent(Kill kind) {
    if (agent_ == nullptr || killed_ || !agent_->signal(SIGKILL)) return false;
    killed_ = true;
    armed_ = false;
    lastKill_ = kind;
    ++kills_[static_cast<std::size_t>(kind)];
    return true;
  }

  // Every job handed out, none waiting to be handed out again, and none left in the queue.
  bool complete() const {
    return nextFresh_ == order_.size() && redeliver_.empty() && enqueued_ == popped_;
  }

  bool completeNow() const {
    std::lock_guard lock(mu_);
    return complete();
  }

  // Nothing more for this life to do: the jobs are all out and it took on those it received.
  bool lifeDone() const {
    if (!complete()) return false;
    auto it = handedTo_.find(life_);
    if (it == handedTo_.end()) return true;
    return std::all_of(it->second.begin(), it->second.end(),
                       [&](const std::string& eid) { return !execs_.at(eid).claimedBy.empty(); });
  }

  std::string pendingText() const {
    std::lock_guard lock(mu_);
    std::ostringstream out;
    out << "fresh jobs left " << order_.size() - nextFresh_ << ", to hand out again "
        << redeliver_.size() << ", enqueued " << enqueued_ << ", seen handed out " << popped_;
    return out.str();
  }

  // --- the lives ---

  Plan planLife() {
    Plan p;
    static constexpr std::pair<int, Kill> kTriggers[] = {
        {25, Kill::Delay},         {6, Kill::JobReceived},    {14, Kill::ResultInFlight},
        {12, Kill::OutboxTmp},     {12, Kill::OutboxRenamed}, {12, Kill::ResultAccepted},
        {10, Kill::RunningRecord}, {9, Kill::StepHeld}};
    int roll = static_cast<int>(rng_.below(100));
    for (auto [weight, kind] : kTriggers) {
      if (roll < weight) {
        p.trigger = kind;
        break;
      }
      roll -= weight;
    }
    p.skip = static_cast<int>(rng_.below(3));
    if (p.trigger == Kill::Delay) {
      // A third die while starting up, the rest at any point of their work.
      p.lifetime = rng_.percent(30) ? rng_.between(0, 200) : rng_.between(200, 900);
    } else {
      // Should the event not come, the life still ends at a random moment.
      p.lifetime = rng_.between(500, 2000);
    }
    static constexpr std::size_t kWindows[] = {0, 1, 1, 2, 2, 3, 4, 4, 6, 8};
    p.window = kWindows[rng_.below(std::size(kWindows))];
    if (s_.faults) {
      p.flaky = rng_.percent(60);
      if (rng_.percent(12)) p.answers5xx = 1 + static_cast<int>(rng_.below(4));
      if (rng_.percent(8)) p.held5xx = rng_.between(200, 1500);
      // An outage that the life does not live to see moves on to the next one.
      if (outagesLeft_ > 0 && life_ >= nextOutageLife_) {
        p.outageAt = rng_.between(20, 600);
        p.outage = rng_.between(100, 800);
      }
    }
    return p;
  }

  std::map<std::string, std::string> agentEnv() const {
    std::map<std::string, std::string> env = {
        {"HOME", home_},
        {"VORNA_CONFIG_DIR", config_},
        {"XDG_CACHE_HOME", cache_},
        {"PATH", "/usr/bin:/bin"},
    };
    // A sanitizer build of the agent reads its options like the tests do.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env[name] = v;
    }
    return env;
  }

  std::vector<std::string> agentArgs() const {
    return {"run",        "-server",    "http://127.0.0.1:" + std::to_string(proxy_->port()),
            "-id",        creds_.id,    "-token",
            creds_.token, "-secret",    creds_.secret,
            "-hostname",  "chaos-host", "-state-dir",
            state_,       "-workdir",   work_,
            "-poll",      "20ms",       "-heartbeat",
            "0"};
  }

  std::string logPath() const { return s_.log.empty() ? tmp_ / "agent.log" : s_.log; }

  // Starts the agent for a new life; an empty text on success.
  std::string startAgent(bool armed, Kill trigger, int skip, bool flaky) {
    checkOutbox("before life " + std::to_string(life_ + 1));
    auto child = std::make_unique<testing::ChildProcess>();
    std::lock_guard lock(mu_);
    ++life_;
    armed_ = armed;
    trigger_ = trigger;
    skip_ = skip;
    flaky_ = flaky;
    killed_ = false;
    exited_ = false;
    startedThisLife_.clear();
    agent_ = child.get();
    auto err = child->start(testing::kAgentBin, agentArgs(), agentEnv(), logPath(), [this] {
      {
        std::lock_guard lock(mu_);
        exited_ = true;
      }
      changed_.notify_all();
    });
    if (err.empty()) child_ = std::move(child);
    if (!err.empty()) agent_ = nullptr;
    return err;
  }

  // Keeps `window` jobs waiting in the middleware's queue; jobs to hand out again go first.
  void topUp(std::unique_lock<std::mutex>& lock, std::size_t window) {
    while (enqueued_ - popped_ < window && (!redeliver_.empty() || nextFresh_ < order_.size())) {
      std::string eid;
      if (!redeliver_.empty()) {
        eid = redeliver_.front();
        redeliver_.pop_front();
      } else {
        eid = order_[nextFresh_++];
      }
      Json job = execs_[eid].job;
      ++enqueued_;
      lock.unlock();
      const bool queued = !mw_.enqueueJob(creds_.id, std::move(job), false).empty();
      lock.lock();
      if (!queued) problems_.push_back("the middleware refused job " + eid);
    }
  }

  bool topUpWanted(std::size_t window) const {
    return enqueued_ - popped_ < window && (!redeliver_.empty() || nextFresh_ < order_.size());
  }

  void restartMiddleware() {
    if (auto err = mw_.start("127.0.0.1", mwPort_)) {
      std::lock_guard lock(mu_);
      problems_.push_back("the middleware did not come back: " + err->message());
    }
  }

  void chaosLife() {
    const Plan p = planLife();
    if (p.answers5xx > 0) {
      mw_.script("POST", kResultRoute, devmw::Answer{.status = 503, .body = R"({"error":"chaos"})"},
                 p.answers5xx);
    }
    if (p.held5xx) {
      mw_.script("POST", kResultRoute,
                 devmw::Answer{.status = 503, .body = R"({"error":"chaos"})", .delay = *p.held5xx},
                 1);
      std::lock_guard lock(mu_);
      count(Fault::Held5xx);
    }
    auto err = startAgent(p.trigger != Kill::Delay, p.trigger, p.skip, p.flaky);
    ASSERT_EQ(err, "");
    const auto born = Clock::now();
    const auto killAt = born + p.lifetime;
    constexpr auto never = Clock::time_point::max();
    auto stopAt = p.outageAt ? born + *p.outageAt : never;
    auto backAt = never;
    bool down = false;

    std::unique_lock lock(mu_);
    while (!exited_) {
      topUp(lock, p.window);
      const auto now = Clock::now();
      if (now >= killAt || lifeDone()) killAgent(Kill::Delay);
      if (!down && now >= stopAt) {
        count(Fault::MwRestart);
        --outagesLeft_;
        nextOutageLife_ = life_ + 5 + static_cast<int>(rng_.below(10));
        lock.unlock();
        mw_.stop();
        lock.lock();
        down = true;
        backAt = Clock::now() + p.outage;
        stopAt = never;
      }
      if (down && Clock::now() >= backAt) {
        lock.unlock();
        restartMiddleware();
        lock.lock();
        down = false;
        backAt = never;
      }
      if (exited_) break;
      // Once killed, only the exit is waited for.
      const auto wake = std::min({killed_ ? never : killAt, stopAt, backAt});
      // The kill and outage moments are the faults themselves; everything else is an event.
      const bool ending = killed_;
      changed_.wait_until(lock, wake, [&] {
        return exited_ || topUpWanted(p.window) || (!ending && (killed_ || lifeDone()));
      });
    }
    lock.unlock();
    if (down) restartMiddleware();
    bury();
  }

  // The last life: no kills, and faults only when the run has no kills at all. It ends once
  // every execution has an accepted result, or once the agent has nothing left to deliver: it
  // polled after the last job was handed out while its outbox and running records were empty.
  void finalLife() {
    mw_.clearScripts();
    auto err = startAgent(false, Kill::Delay, 0, !s_.kills && s_.faults);
    ASSERT_EQ(err, "");
    const auto limit = Clock::now() + kFinalLimit + (s_.kills ? 0s : 2s * s_.jobs);
    std::unique_lock lock(mu_);
    const long startPolls = polls_;
    long checkedPolls = polls_;
    while (!exited_) {
      topUp(lock, 8);
      if (complete() && answered_.size() >= order_.size()) break;
      if (polls_ > checkedPolls) {
        checkedPolls = polls_;
        if (complete() && polls_ > startPolls && polls_ > lastHandout_ &&
            jsonEntries(outbox_).empty() && jsonEntries(running_).empty()) {
          break;
        }
      }
      if (Clock::now() > limit) {
        problems_.push_back("the last run did not settle: " + std::to_string(answered_.size()) +
                            " of " + std::to_string(order_.size()) + " answered");
        break;
      }
      changed_.wait_until(lock, limit, [&] {
        return exited_ || topUpWanted(8) || polls_ > checkedPolls ||
               (complete() && answered_.size() >= order_.size());
      });
    }
    if (exited_) problems_.push_back("the agent ended during the last run");
    lock.unlock();
    // A clean stop: the agent finishes its cycle and exits 0.
    if (child_) child_->signal(SIGTERM);
    lock.lock();
    if (!changed_.wait_for(lock, kStopLimit, [&] { return exited_; })) {
      problems_.push_back("the agent did not stop on SIGTERM");
      killAgent(Kill::Delay);
      changed_.wait(lock, [&] { return exited_; });
    }
    lock.unlock();
    child_->join();
    const int status = child_->status();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::lock_guard g(mu_);
      problems_.push_back("the agent's clean stop ended with wait status " +
                          std::to_string(status));
    }
    bury(true);
  }

  // After the agent died: waits until everything it did has been seen, then hands out again the
  // jobs it received but never took on. `stopped`: the caller stopped it and checked how it ended.
  void bury(bool stopped = false) {
    child_->join();
    const int status = child_->status();
    bool killed = false;
    {
      std::lock_guard lock(mu_);
      killed = killed_;
      agent_ = nullptr;
    }
    child_.reset();
    if (!killed && !stopped) {
      std::lock_guard lock(mu_);
      problems_.push_back("the agent ended on its own in life " + std::to_string(life_) +
                          " with wait status " + std::to_string(status));
    }
    const bool proxyQuiet = proxy_->quiesce(kQuiesceLimit);
    const bool watchQuiet = watch_->sync(kQuiesceLimit);
    std::lock_guard lock(mu_);
    if (!proxyQuiet) problems_.push_back("the proxy did not go quiet");
    if (!watchQuiet) problems_.push_back("the directory watch lost events");
    buried_ = life_;
    const int before = redelivered_;
    for (const auto& eid : handedTo_[life_]) redeliverIfUnclaimed(eid);
    if (s_.verbose) {
      std::cerr << "life " << life_ << ": "
                << (killed ? std::string("killed at ") +
                                 kKillNames[static_cast<std::size_t>(lastKill_)]
                           : "stopped")
                << ", took " << handedTo_[life_].size() << " jobs, " << redelivered_ - before
                << " to hand out again; answered so far " << answered_.size() << "\n";
    }
    handedTo_.erase(life_);
    changed_.notify_all();
  }

  // Every outbox file is owner-only and, once in place, a JSON object for its own execution.
  void checkOutbox(const std::string& when) {
    std::error_code ec;
    std::vector<std::string> found;
    for (const auto& e : fs::directory_iterator(outbox_, ec)) {
      const std::string name = e.path().filename().string();
      const std::string path = e.path().string();
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0) continue;  // removed meanwhile
      if (!S_ISREG(st.st_mode)) {
        found.push_back(when + ": outbox entry is not a file: " + name);
        continue;
      }
      if ((st.st_mode & 07777) != 0600) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
        found.push_back(when + ": outbox file " + name + " has mode " + mode);
      }
      if (isTmpName(name)) {
        std::lock_guard lock(mu_);
        ++staleTmpAtStart_;
        continue;
      }
      const std::string text = testing::readText(path);
      auto doc = base::parseJson(text);
      if (!name.ends_with(".json") || !doc || !doc->is_object() ||
          executionIdOf(text) + ".json" != name) {
        found.push_back(when + ": outbox file " + name +
                        " is not a result for its execution: " + text.substr(0, 120));
      }
    }
    std::lock_guard lock(mu_);
    badOutbox_ += found.size();
    problems_.insert(problems_.end(), found.begin(), found.end());
  }

  // The ids of live processes whose command line matches.
  static std::vector<pid_t> scanProc(const std::function<bool(const std::string&)>& match) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string pidText = e.path().filename().string();
      if (pidText.find_first_not_of("0123456789") != std::string::npos) continue;
      if (match(testing::readText(e.path().string() + "/cmdline"))) {
        found.push_back(static_cast<pid_t>(std::stol(pidText)));
      }
    }
    return found;
  }

  // Processes whose command line names this run's directory: steps that outlived the agent.
  // With `report` they are counted; they are killed either way. A killed agent's watchman (a copy
  // of the agent, which ends the steps left running) is given the time to finish its work first.
  int killStrays(bool report) {
    int n = 0;
    const std::string mark = tmp_.path();
    auto agentCopy = [&](const std::string& cmd) {
      return cmd.starts_with(std::string(testing::kAgentBin) + '\0') &&
             cmd.find(mark) != std::string::npos;
    };
    if (report) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (std::chrono::steady_clock::now() < until && !scanProc(agentCopy).empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string pidText = e.path().filename().string();
      if (pidText.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = static_cast<pid_t>(std::stol(pidText));
      if (pid == ::getpid()) continue;
      std::string cmd = testing::readText(e.path().string() + "/cmdline");
      if (cmd.find(mark) == std::string::npos) continue;
      ++n;
      if (report) {
        for (auto& ch : cmd) ch = ch == '\0' ? ' ' : ch;
        std::lock_guard lock(mu_);
        problems_.push_back("step process " + pidText +
                            " outlived the agent: " + cmd.substr(0, 160));
      }
      ::kill(pid, SIGKILL);
    }
    return n;
  }

  void check() {
    checkOutbox("at the end");
    const int strayProcs = killStrays(true);
    std::vector<std::string> strayTmp;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(state_, ec)) {
      if (isTmpName(e.path().filename().string())) strayTmp.push_back(e.path().string());
    }
    const std::size_t outboxLeft = jsonEntries(outbox_).size();
    const std::size_t runningLeft = jsonEntries(running_).size();

    std::map<std::string, std::vector<Json>> byExec;
    std::size_t unknown = 0;
    auto results = mw_.results();
    std::lock_guard lock(mu_);
    for (auto& doc : results) {
      const std::string eid =
          doc.is_object() && doc.contains("executionId") && doc["executionId"].is_string()
              ? doc["executionId"].get<std::string>()
              : std::string();
      if (!execs_.count(eid)) {
        ++unknown;
        continue;
      }
      byExec[eid].push_back(std::move(doc));
    }

    int accepted = 0, duplicates = 0, interrupted = 0, finishedInterrupted = 0, lost = 0,
        neverTaken = 0, failedSteps = 0, odd = 0, killRefused = 0;
    std::vector<std::string> lostText;
    for (const auto& eid : order_) {
      const Exec& e = execs_.at(eid);
      const auto& docs = byExec[eid];
      const bool finished = fs::exists(done_ + "/" + eid);
      if (docs.empty()) {
        if (e.claimedBy.empty()) {
          ++neverTaken;
          problems_.push_back(eid + " was never taken on by the agent");
          continue;
        }
        ++lost;
        if (lostText.size() < 20) {
          lostText.push_back(eid + (e.hold ? " (held step)" : "") + ": taken on (" + e.claimedBy +
                             "), handed out again " + std::to_string(e.redelivered) +
                             " times, step finished: " + (finished ? "yes" : "no"));
        }
        continue;
      }
      ++accepted;
      if (docs.size() > 1) ++duplicates;
      bool onlyInterrupted = true;
      for (const auto& doc : docs) {
        const Json steps = doc.value("steps", Json::array());
        const Json step = steps.is_array() && steps.size() == 1 ? steps[0] : Json();
        const std::string id = step.is_object() ? step.value("id", "") : "";
        const std::int64_t code = step.is_object() ? step.value("exitCode", std::int64_t{1}) : 1;
        if (id == "agent" && code == -1 && doc.value("status", "") == "failed") continue;
        onlyInterrupted = false;
        // Every job asks the kill switch, which fails closed: a link fault on that request
        // refuses the job, and the refusal is its result.
        if (id == "kill" && doc.value("status", "") == "unsafe" &&
            step.value("output", "").starts_with("kill switch unreachable")) {
          ++killRefused;
          continue;
        }
        if (id != "step-0") {
          ++odd;
          problems_.push_back("odd result for " + eid + ": " + base::encodeJson(doc));
        } else if (code != 0) {
          ++failedSteps;
          problems_.push_back("failed step for " + eid + ": " + base::encodeJson(doc));
        }
      }
      if (onlyInterrupted) {
        ++interrupted;
        if (finished) ++finishedInterrupted;
      }
    }

    std::ostringstream out;
    out << "chaos seed=" << s_.seed << " jobs=" << order_.size() << " lives=" << life_
        << " redelivered=" << redelivered_ << "\n  kills:";
    int killTotal = 0;
    for (std::size_t i = 0; i < kills_.size(); ++i) {
      out << " " << kKillNames[i] << "=" << kills_[i];
      killTotal += kills_[i];
    }
    out << " (total " << killTotal << ")\n  faults:";
    for (std::size_t i = 0; i < faults_.size(); ++i)
      out << " " << kFaultNames[i] << "=" << faults_[i];
    out << "\n  accepted=" << accepted << " duplicates=" << duplicates
        << " interrupted=" << interrupted << " finished-but-interrupted=" << finishedInterrupted
        << " lost=" << lost << " never-taken=" << neverTaken << " failed-steps=" << failedSteps
        << " kill-switch-unreachable=" << killRefused << "\n  stray: tmp-files=" << strayTmp.size()
        << " step-processes=" << strayProcs << " bad-outbox-files=" << badOutbox_
        << " outbox-left=" << outboxLeft << " running-left=" << runningLeft
        << " stale-tmp-at-restart=" << staleTmpAtStart_ << " unknown-results=" << unknown;
    std::cout << out.str() << std::endl;

    for (const auto& t : lostText) std::cout << "  lost " << t << "\n";
    EXPECT_EQ(lost, 0) << "executions the agent took on that never got an accepted result";
    EXPECT_EQ(neverTaken, 0) << "jobs the agent never took on";
    EXPECT_TRUE(strayTmp.empty()) << "temporary files left in the state directory, e.g. "
                                  << strayTmp.front();
    EXPECT_EQ(strayProcs, 0) << "step processes outlived the agent";
    EXPECT_EQ(unknown, 0u) << "results for executions never handed out";
    for (const auto& e : proxy_->errors()) problems_.push_back("proxy: " + e);
    if (watch_->overflowed()) problems_.push_back("the directory watch overflowed");
    std::ostringstream list;
    for (std::size_t i = 0; i < problems_.size() && i < 30; ++i) list << "\n  " << problems_[i];
    EXPECT_TRUE(problems_.empty()) << problems_.size() << " problems:" << list.str();
    EXPECT_EQ(failedSteps + odd, 0);
  }

  const Settings s_;
  Rng rng_;  // the main thread's: plans, job order
  testing::TempDir tmp_;
  const std::string state_ = tmp_ / "state", outbox_ = tmp_ / "state/outbox",
                    running_ = tmp_ / "state/running", started_ = tmp_ / "started",
                    done_ = tmp_ / "done", release_ = tmp_ / "release", work_ = tmp_ / "work",
                    sync_ = tmp_ / "sync", config_ = tmp_ / "config", home_ = tmp_ / "home",
                    cache_ = tmp_ / "cache";
  devmw::Server mw_;
  int mwPort_ = 0;
  devmw::AgentCreds creds_;
  std::unique_ptr<FaultProxy> proxy_;
  std::unique_ptr<testing::DirWatch> watch_;
  std::unique_ptr<testing::ChildProcess> child_;  // the main thread's
  int outagesLeft_ = 2;                           // the main thread's
  int nextOutageLife_ = 3;                        // the main thread's

  mutable std::mutex mu_;
  std::condition_variable changed_;
  Rng proxyRng_;                                      // guarded by mu_
  std::map<std::string, Exec> execs_;                 // guarded by mu_
  std::vector<std::string> order_;                    // fixed after setUp
  std::size_t nextFresh_ = 0;                         // guarded by mu_
  std::deque<std::string> redeliver_;                 // guarded by mu_
  std::size_t enqueued_ = 0, popped_ = 0;             // guarded by mu_
  long polls_ = 0, lastHandout_ = 0;                  // guarded by mu_
  std::set<std::string> answered_;                    // guarded by mu_
  int life_ = 0, buried_ = 0;                         // guarded by mu_
  std::map<std::uint64_t, int> connOwner_;            // guarded by mu_
  std::map<int, std::vector<std::string>> handedTo_;  // guarded by mu_
  testing::ChildProcess* agent_ = nullptr;            // guarded by mu_; the live agent
  bool armed_ = false, killed_ = false, exited_ = false, flaky_ = false;  // guarded by mu_
  Kill trigger_ = Kill::Delay, lastKill_ = Kill::Delay;                   // guarded by mu_
  int skip_ = 0;                                                          // guarded by mu_
  std::set<std::string> startedThisLife_;                                 // guarded by mu_
  std::array<int, static_cast<std::size_t>(Kill::Count)> kills_{};        // guarded by mu_
  std::array<int, static_cast<std::size_t>(Fault::Count)> faults_{};      // guarded by mu_
  int redelivered_ = 0;                                                   // guarded by mu_
  std::size_t badOutbox_ = 0, staleTmpAtStart_ = 0;                       // guarded by mu_
  std::vector<std::string> problems_;                                     // guarded by mu_
};

TEST(Chaos, ShortRun) {
  ChaosRun run(settingsFromEnv());
  run.run();
}

}  // namespace
}  // namespace vorna
