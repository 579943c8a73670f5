// What the agent costs beside the least the same work needs, against the development
// middleware on loopback, each pair measured in the same run:
//   per job        one job cycle (a one-step plain job) beside floor_job: the same requests on
//                  one kept-alive connection, the step and the capability probes;
//   start          from starting `vorna-agent run` to its first job poll arriving, beside a C
//                  program that starts and makes one request;
//   idle           resident and private dirty memory, and CPU, of a long-polling agent.
//
//   bench_agent_cost AGENT FLOOR [jobs] [idle-seconds]
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "devmw/server.h"
#include "job/cycle.h"
#include "job/record.h"
#include "median.h"
#include "platform/platform.h"
#include "platform/process.h"
#include "process.h"
#include "session/client.h"

namespace {

using namespace vorna;
using bench::Clock;
using bench::msSince;
using bench::reap;
using bench::spawn;

// What a program writes to standard output, through the agent's own launcher.
std::string capture(const std::vector<std::string>& args) {
  platform::ProcessSpec spec;
  spec.program = args[0];
  spec.args.assign(args.begin() + 1, args.end());
  spec.combineOutput = false;
  return platform::runProcess(base::Context::background(), spec).output;
}

// User plus system CPU of a process so far, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) {
      stime = std::stoull(f);
      break;
    }
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// The probes discovery runs, as floor_job's arguments.
std::vector<std::string> probeArgs() {
  std::vector<std::string> out;
  for (auto [names, option] :
       {std::pair<std::vector<const char*>, const char*>{{"python3", "python"}, "-V"},
        {{"pwsh"}, "-v"}}) {
    for (const char* name : names) {
      if (auto p = platform::lookPath(name)) {
        out.insert(out.end(), {*p, option});
        break;
      }
    }
  }
  return out;
}

struct Env {
  devmw::Server mw;
  devmw::AgentCreds creds;
  std::string dir, prefix;
};

void enqueue(Env& env, int jobs) {
  for (int i = 0; i < jobs; ++i) env.mw.enqueueJob(env.creds.id, {{"steps", {"echo hi"}}});
}

double ratio(double a, double b) {
  return b > 0 ? a / b : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_agent_cost AGENT FLOOR [jobs] [idle-seconds]\n");
    return 2;
  }
  const std::string agentBin = argv[1], floorBin = argv[2];
  const int jobs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 40;
  const int idleSeconds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 60;

  // A program just built has its pages dirty in the page cache until they are written back,
  // and they would count as the agent's private dirty memory: written back first.
  ::sync();
  Env env;
  char tmpl[] = "/tmp/vorna-bench-XXXXXX";
  env.dir = ::mkdtemp(tmpl);
  if (env.mw.start()) return 1;
  env.creds = env.mw.addAgent("bench-host");
  env.prefix = "/agent/" + env.creds.id + "/" + env.creds.token;

  // Per job: the agent's cycle in this process, with its real client and discovery.
  config::File f;
  f.Server = env.mw.baseUrl();
  f.AgentID = env.creds.id;
  f.Token = env.creds.token;
  f.Secret = env.creds.secret;
  f.StateDir = env.dir + "/state";
  auto client = agent::clientFrom({.once = false}, f);
  std::ostringstream log;
  client->errOut = &log;
  (void)agent::prepareStateDir(f.StateDir);
  enqueue(env, 1);
  (void)agent::Cycle(*client, base::Context::background(), env.dir);  // warm up
  // The agent and the floor take turns, a batch each, so that a machine whose speed drifts
  // during the run (other guests, memory reclaim) weighs on both alike.
  const int batches = std::min(jobs, 4), perBatch = std::max(1, jobs / batches);
  std::vector<std::string> floorArgs = {floorBin, std::to_string(env.mw.port()), env.prefix,
                                        std::to_string(perBatch), "/bin/echo hi"};
  for (auto& p : probeArgs()) floorArgs.push_back(p);
  std::vector<double> agentMs, floorMs;
  std::size_t agentRequests = 0;
  for (int b = 0; b < batches; ++b) {
    enqueue(env, perBatch);
    const std::size_t before = env.mw.requests().size();
    for (int i = 0; i < perBatch; ++i) {
      const auto start = Clock::now();
      (void)agent::Cycle(*client, base::Context::background(), env.dir);
      agentMs.push_back(msSince(start));
      log.str("");
    }
    agentRequests += env.mw.requests().size() - before;
    enqueue(env, perBatch);
    const std::string floorOut = capture(floorArgs);
    floorMs.push_back(std::atof(floorOut.c_str() + floorOut.find(' ') + 1));
  }
  const double agentJob = bench::median(agentMs), floorJob = bench::median(floorMs);
  const double requests = double(agentRequests) / double(agentMs.size());

  std::printf(
      "per job            agent %8.3f ms   floor %8.3f ms   ratio %.2f   (%.1f requests "
      "per job, the floor's 6 and the kill switch)\n",
      agentJob, floorJob, ratio(agentJob, floorJob), requests);

  // Start to first poll: the real program, its settings in a file.
  const std::string config = env.dir + "/agent.json";
  {
    std::ofstream out(config);
    out << "{\"server\":\"" << f.Server << "\",\"agentId\":\"" << f.AgentID << "\",\"token\":\""
        << f.Token << "\",\"secret\":\"" << f.Secret << "\",\"stateDir\":\"" << f.StateDir
        << "\",\"workdir\":\"" << env.dir << "\",\"heartbeatInterval\":\"30s\"}\n";
  }
  std::filesystem::permissions(
      config, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto polls = [&] {
    std::size_t n = 0;
    for (const auto& r : env.mw.requests())
      if (r.target_path.ends_with("/job")) ++n;
    return n;
  };
  // In turns, as the jobs above.
  const int starts = 15;
  std::vector<double> agentStarts, floorStarts;
  for (int i = 0; i < starts; ++i) {
    const std::size_t seen = polls();
    auto start = Clock::now();
    pid_t pid = spawn({agentBin, "run", "--config", config}, true);
    env.mw.waitForRequests(
        [&](const auto& reqs) {
          std::size_t n = 0;
          for (const auto& r : reqs)
            if (r.target_path.ends_with("/job")) ++n;
          return n > seen;
        },
        std::chrono::seconds(30));
    agentStarts.push_back(msSince(start));
    ::kill(pid, SIGKILL);
    reap(pid);
    start = Clock::now();
    reap(spawn({floorBin, std::to_string(env.mw.port()), env.prefix, "0", "-"}, true));
    floorStarts.push_back(msSince(start));
  }
  const double agentStart = bench::median(agentStarts), floorStart = bench::median(floorStarts);
  std::printf(
      "start to 1st poll  agent %8.3f ms   floor %8.3f ms   ratio %.2f   (floor: a C "
      "program that makes one request)\n",
      agentStart, floorStart, ratio(agentStart, floorStart));

  // Idle: long-polling with nothing to do.
  pid_t idle = spawn({agentBin, "run", "--config", config}, true);
  env.mw.waitForRequests([](const auto&) { return false; }, std::chrono::seconds(1));
  const double cpuBefore = cpuSeconds(idle);
  env.mw.waitForRequests([](const auto&) { return false; }, std::chrono::seconds(idleSeconds));
  const double cpu = cpuSeconds(idle) - cpuBefore;
  const long rss = bench::procField(idle, "status", "VmRSS");
  const long dirty = bench::procField(idle, "smaps_rollup", "Private_Dirty");
  ::kill(idle, SIGKILL);
  reap(idle);
  std::printf("idle (%ds)         rss %.1f MiB   private dirty %.1f MiB   cpu %.3f s\n",
              idleSeconds, rss / 1024.0, dirty / 1024.0, cpu);
  env.mw.stop();
  std::filesystem::remove_all(env.dir);
  return 0;
}
