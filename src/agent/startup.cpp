#include "agent/startup.h"

#include "base/credentials.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/version.h"
#include "mw/lists.h"

namespace vorna::agent {

void printPendingJobs(std::ostream& out, const config::File& settings) {
  auto pending = mw::fetchPending(settings.Server);
  if (!pending) {
    out << "pending jobs: (could not list: " << pending.error().message() << ")\n";
    return;
  }
  if (pending->empty()) {
    out << "pending jobs: none\n";
    return;
  }
  out << "pending jobs:\n";
  bool anyMatch = false;
  for (const auto& p : *pending) {
    bool mine = p.Host == settings.Hostname;
    anyMatch = anyMatch || mine;
    out << "  " << p.ID << "  " << p.PlanID << "  host=" << p.Host
        << (mine ? "  will claim" : "  hostname mismatch \u2014 this agent will not claim it")
        << "\n";
  }
  if (!anyMatch) {
    out << "No pending job matches hostname " << base::quote(settings.Hostname) << ".\n";
  }
}

void printStartup(std::ostream& out, const std::string& configPath, bool once,
                  const config::File& s) {
  const std::string server = base::redactURL(s.Server);
  out << "vorna-agent " << base::Version() << "\n"
      << "  config     " << configPath << "\n"
      << "  kind       agent\n"
      << "  server     " << server << "\n"
      << "  hostname   " << s.Hostname << "\n"
      << "  agentId    " << s.AgentID << "\n"
      << "  token      " << base::maskToken(s.Token) << "\n"
      << "  secret     " << base::maskSecret(s.Secret) << "\n"
      << "  workdir    " << s.Workdir << "\n"
      << "  state      " << s.StateDir << "\n"
      << "  poll       " << s.PollInterval << "\n"
      << "  heartbeat  " << s.HeartbeatInterval << "\n"
      << (s.RequireSignature ? "  signature  required for every job\n" : "") << "\n"
      << "This agent only claims jobs whose host equals hostname " << base::quote(s.Hostname)
      << ".\n"
      << "Alertmanager host is labels.host, else exported_instance, else instance.\n"
      << "Each instance needs its own -dir (agent.json). A second agent on this hostname requires "
         "-allow-multi.\n"
      << "To pick jobs for a different host:\n"
      << "  vorna-agent enroll -server " << server << " -hostname <alert-host> -dir <dir>\n"
      << "  vorna-agent run -dir <dir>\n";
  printPendingJobs(out, s);
  if (once) {
    out << "Agent ready, one cycle against " << server << "\n";
  } else {
    out << "Agent ready, polling " << server << "\n";
  }
  out.flush();
}

}  // namespace vorna::agent
