// A soak of the real agent against the development middleware on loopback, through a flaky link
// (the chaos test's proxy and faults, and answers of 503 to results now and then): many jobs,
// then an idle stretch of long polls. Once a second it samples the agent's resident memory, open
// descriptors and threads, and the files under its state and work directories, and prints for
// each figure its first, last and largest value in each phase. Every job must end with a result
// at the middleware.
//
// The jobs take turns: a plain one-step job, a signed one (which the replay file remembers), and
// a repository job whose plan tree is unpacked into the work directory.
//
//   bench_soak AGENT [jobs] [idle-seconds] [seed]     (VORNA_SOAK_LOG=1 shows the agent's output)
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "devmw/pack.h"
#include "devmw/server.h"
#include "process.h"
#include "support/link_faults.h"

namespace {

using namespace vorna;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing::FaultProxy;

// A share of the requests meets the chaos test's faults, so that backoffs do not make most of
// the run.
constexpr int kFlakyPercent = 10;
// Every this many finished jobs the next results are answered 503.
constexpr int k503Every = 500;
constexpr int k503Times = 2;
constexpr int kPlans = 4;
constexpr std::size_t kWindow = 300;
constexpr int kCommits = 8;
// A phase that makes no progress this long has lost a job.
constexpr auto kStallLimit = std::chrono::minutes(5);
const std::string kResultRoute = "/agent/[^/]+/[^/]+/result";

// First, last and largest of one figure in one phase.
struct Series {
  long first = -1, last = -1, largest = -1;
  void add(long v) {
    if (first < 0) first = v;
    last = v;
    largest = std::max(largest, v);
  }
};

enum Figure { Rss, Fds, Threads, StateFiles, StateBytes, WorkFiles, WorkBytes, FigureCount };
constexpr const char* kFigureNames[FigureCount] = {
    "resident memory (KiB)", "open descriptors", "threads",       "state dir files",
    "state dir bytes",       "work dir files",   "work dir bytes"};

struct Phase {
  Series figures[FigureCount];
};

// Regular files (anything but directories) under dir and their bytes.
std::pair<long, long> filesUnder(const std::string& dir) {
  long files = 0, bytes = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_directory(ec)) continue;
    ++files;
    bytes += static_cast<long>(it->file_size(ec));
  }
  return {files, bytes};
}

long countEntries(const std::string& dir) {
  long n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::end(it); it.increment(ec)) ++n;
  return n;
}

void sample(pid_t pid, const std::string& state, const std::string& work, Phase& phase) {
  phase.figures[Rss].add(bench::procField(pid, "status", "VmRSS"));
  phase.figures[Threads].add(bench::procField(pid, "status", "Threads"));
  phase.figures[Fds].add(countEntries("/proc/" + std::to_string(pid) + "/fd"));
  auto [sf, sb] = filesUnder(state);
  phase.figures[StateFiles].add(sf);
  phase.figures[StateBytes].add(sb);
  auto [wf, wb] = filesUnder(work);
  phase.figures[WorkFiles].add(wf);
  phase.figures[WorkBytes].add(wb);
}

// The files left under dir, relative to it, at most `most` of them.
std::vector<std::string> leftovers(const std::string& dir, std::size_t most) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::end(it) && out.size() < most; it.increment(ec)) {
    if (!it->is_directory(ec)) out.push_back(fs::relative(it->path(), dir).string());
  }
  return out;
}

bool finished(const std::string& status) {
  return !status.empty() && status != "enqueued" && status != "running";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_soak AGENT [jobs] [idle-seconds] [seed]\n");
    return 2;
  }
  const std::string agentBin = argv[1];
  const int jobs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20000;
  const int idleSeconds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 180;
  const std::uint64_t seed = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 20261218;

  char tmpl[] = "/tmp/vorna-soak-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string state = dir + "/state", work = dir + "/work";
  fs::create_directories(work);

  devmw::Server mw;
  if (auto err = mw.start()) {
    std::fprintf(stderr, "%s\n", err->message().c_str());
    return 1;
  }
  // The machine's own name, so that the start-up report counts the queued jobs as the agent's.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  const auto creds = mw.addAgent(host);
  for (int p = 0; p < kPlans; ++p) {
    const std::string src = dir + "/plan-src-" + std::to_string(p);
    fs::create_directories(src);
    std::ofstream(src + "/vorna.yaml") << "steps:\n  - id: a\n    run: echo plan " << p << "\n";
    auto packed = devmw::packDirectory(src);
    if (!packed) {
      std::fprintf(stderr, "%s\n", packed.error().message().c_str());
      return 1;
    }
    mw.setArchive("plan-" + std::to_string(p), std::move(*packed));
  }

  std::mutex faultMu;
  testing::Rng rng(seed);
  std::map<testing::LinkFault, long> faults;
  auto onRequest = [&](const FaultProxy::Exchange& ex) {
    const auto route = testing::classify(ex.method, ex.target);
    std::lock_guard lock(faultMu);
    if (!rng.percent(kFlakyPercent)) return FaultProxy::Plan{};
    return testing::flakyLink(rng, route, [&](testing::LinkFault f) { ++faults[f]; });
  };
  FaultProxy proxy(mw.port(),
                   FaultProxy::Hooks{.onAccept = {}, .onRequest = onRequest, .onDone = {}});
  if (auto err = proxy.start(); !err.empty()) {
    std::fprintf(stderr, "proxy: %s\n", err.c_str());
    return 1;
  }

  // Queued a window ahead of the agent: a signed job older than the freshness limit when it
  // arrives would only be refused.
  std::vector<std::string> ids;
  auto enqueue = [&] {
    const int i = static_cast<int>(ids.size());
    char id[32];
    std::snprintf(id, sizeof id, "soak-%06d", i);
    ids.emplace_back(id);
    base::Json job = {{"executionId", id}};
    switch (i % 3) {
      case 0:
        job["steps"] = base::Json::array({"echo soak"});
        break;
      case 1:  // signed, in an envelope
        job["planId"] = "signed";
        job["planVersion"] = "v1";
        job["repositoryCommit"] = "c1";
        job["steps"] = base::Json::array({"echo signed"});
        break;
      default:
        job["planId"] = "plan-" + std::to_string((i / 3) % kPlans);
        job["planVersion"] = "v1";
        job["repositoryCommit"] = "c" + std::to_string((i / 3) % kCommits);
        job["planRepo"] = true;
    }
    mw.enqueueJob(creds.id, std::move(job));
  };
  while (ids.size() < std::min<std::size_t>(jobs, kWindow)) enqueue();

  const std::string config = dir + "/agent.json";
  std::ofstream(config) << "{\"server\":\"http://127.0.0.1:" << proxy.port() << "\",\"agentId\":\""
                        << creds.id << "\",\"token\":\"" << creds.token << "\",\"secret\":\""
                        << creds.secret << "\",\"stateDir\":\"" << state << "\",\"workdir\":\""
                        << work << "\",\"pollInterval\":\"20ms\",\"heartbeatInterval\":\"5s\"}\n";
  fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write);
  const pid_t agent =
      bench::spawn({agentBin, "run", "--config", config}, std::getenv("VORNA_SOAK_LOG") == nullptr);

  Phase jobPhase, idlePhase;
  std::size_t done = 0, lastDone = 0;
  int nextFault = k503Every;
  const auto started = Clock::now();
  auto progressAt = started, reportAt = started;
  bool stalled = false;
  while (done < static_cast<std::size_t>(jobs)) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    sample(agent, state, work, jobPhase);
    while (done < ids.size() && finished(mw.executionStatus(ids[done]))) ++done;
    while (ids.size() < std::min<std::size_t>(jobs, done + kWindow)) enqueue();
    const auto now = Clock::now();
    if (done != lastDone) {
      lastDone = done;
      progressAt = now;
    } else if (now - progressAt > kStallLimit) {
      stalled = true;
      break;
    }
    if (static_cast<int>(done) >= nextFault) {
      mw.script("POST", kResultRoute, devmw::Answer{.status = 503, .body = R"({"error":"soak"})"},
                k503Times);
      nextFault += k503Every;
    }
    if (now - reportAt > std::chrono::seconds(60)) {
      reportAt = now;
      std::fprintf(stderr, "soak: %zu of %d jobs done after %lld s\n", done, jobs,
                   static_cast<long long>(
                       std::chrono::duration_cast<std::chrono::seconds>(now - started).count()));
    }
  }
  const auto jobSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
  if (!stalled) {
    for (int s = 0; s < idleSeconds; ++s) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      sample(agent, state, work, idlePhase);
    }
  }
  ::kill(agent, SIGKILL);
  bench::reap(agent);
  proxy.stop();

  std::set<std::string> answered;
  std::map<std::string, long> statuses;
  std::size_t results = 0;
  const std::set<std::string> wanted(ids.begin(), ids.end());
  for (const auto& r : mw.results()) {
    ++results;
    auto it = r.find("executionId");
    if (it != r.end() && it->is_string() && wanted.contains(it->get<std::string>())) {
      if (answered.insert(it->get<std::string>()).second) {
        ++statuses[mw.executionStatus(it->get<std::string>())];
      }
    }
  }
  mw.stop();

  std::printf(
      "soak: %d jobs (plain, signed, repository in turn), seed %llu, %d%% of requests "
      "on a flaky link\n",
      jobs, static_cast<unsigned long long>(seed), kFlakyPercent);
  std::printf(
      "faults: closed %ld, answer lost %ld, request held %ld, answer held %ld, "
      "503 to results %d\n",
      faults[testing::LinkFault::Closed], faults[testing::LinkFault::AnswerLost],
      faults[testing::LinkFault::HeldRequest], faults[testing::LinkFault::HeldAnswer],
      (nextFault / k503Every - 1) * k503Times);
  std::printf("results at the middleware: %zu of %d jobs (%zu lost, %zu results sent again)\n",
              answered.size(), jobs, wanted.size() - answered.size(), results - answered.size());
  std::printf("their status:");
  for (const auto& [st, n] : statuses) std::printf(" %s %ld", st.c_str(), n);
  std::printf("\n");
  std::printf("jobs phase %lld s%s, idle phase %d s of long polls (20 ms between polls)\n",
              static_cast<long long>(jobSeconds), stalled ? " (stalled)" : "",
              stalled ? 0 : idleSeconds);
  std::printf("%-24s %12s %12s %12s   %12s %12s %12s\n", "", "jobs: first", "last", "largest",
              "idle: first", "last", "largest");
  for (int f = 0; f < FigureCount; ++f) {
    const Series& j = jobPhase.figures[f];
    const Series& i = idlePhase.figures[f];
    std::printf("%-24s %12ld %12ld %12ld   %12ld %12ld %12ld\n", kFigureNames[f], j.first, j.last,
                j.largest, i.first, i.last, i.largest);
  }
  for (const auto& [name, where] : {std::pair{"state", state}, std::pair{"work", work}}) {
    for (const auto& f : leftovers(where, 12))
      std::printf("left in the %s dir: %s\n", name, f.c_str());
  }
  mw.stop();
  fs::remove_all(dir);
  return answered.size() == wanted.size() ? 0 : 1;
}
