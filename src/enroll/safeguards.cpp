#include "enroll/safeguards.h"

#include "base/credentials.h"
#include "base/format.h"
#include "base/strings.h"
#include "mw/lists.h"

namespace vorna::enroll {

namespace {

constexpr std::size_t kMaxAnswerLine = 64 * 1024;

// One line of at most kMaxAnswerLine bytes; nullopt at end of input or for a longer line.
std::optional<std::string> readLine(std::istream& in) {
  std::string line;
  char ch;
  while (in.get(ch)) {
    if (ch == '\n') return line;
    if (line.size() >= kMaxAnswerLine) return std::nullopt;
    line += ch;
  }
  if (line.empty() || in.bad()) return std::nullopt;
  return line;
}

}  // namespace

std::string shortID(std::string_view id) {
  if (id.size() > 8) return std::string(id.substr(0, 8)) + "\u2026";
  return std::string(id);
}

bool confirm(base::Io& io, std::string_view question, std::string_view option, bool given) {
  if (given) {
    io.err << question << "\n  proceeding (" << option << ")\n";
    return true;
  }
  io.err << question << " [y/N] (or pass " << option << ") ";
  io.err.flush();
  if (!io.inIsCharDevice || !io.inIsCharDevice()) {
    io.err << "\nrefusing: not a tty; re-run with " << option << "\n";
    return false;
  }
  auto line = readLine(io.in);
  if (!line) {
    io.err << "\nrefusing: no response; re-run with " << option << "\n";
    return false;
  }
  std::string answer = base::asciiLower(base::trimSpace(*line));
  return answer == "y" || answer == "yes";
}

const ReplaceWording kAgentReplace{
    .warning = "Warning: an agent is already installed in this directory",
    .showServer = true,
    .consequence =
        "Re-enrolling overwrites this file. The previous token and HMAC secret stop working;\n"
        "stale server rows for this hostname in the same org are retired on enroll.\n"
        "A peer that is still heartbeating requires -allow-multi.\n",
    .question = "Overwrite the existing agent in this directory?"};

int confirmReplace(base::Io& io, const std::string& path, bool yes, const ReplaceWording& w) {
  auto existing = config::ReadFile(path);
  if (existing.err) {
    io.err << "config read: " << existing.err->message() << "\n";
    return 1;
  }
  const config::File& f = existing.file;
  if (f.AgentID.empty() && f.Token.empty()) return 0;
  io.err << w.warning << "\n"
         << "  path      " << path << "\n"
         << "  agentId   " << f.AgentID << "\n"
         << "  hostname  " << f.Hostname << "\n";
  if (w.showServer) io.err << "  server    " << base::redactURL(f.Server) << "\n";
  io.err << w.consequence;
  if (confirm(io, w.question, "-yes", yes)) return 0;
  io.err << "enroll cancelled\n";
  return 1;
}

int confirmMultiHost(base::Io& io, bool allowMulti, const config::File& settings) {
  auto agents = mw::listAgents(settings.Server);
  if (!agents) {
    io.err << "warning: could not list agents (" << agents.error().message()
           << "); pass -allow-multi if another agent already uses this hostname\n";
    return 0;
  }
  std::vector<mw::listedAgent> others;
  for (const auto& a : *agents) {
    if (!base::equalFold(a.Hostname, settings.Hostname)) continue;
    if (!settings.AgentID.empty() && a.ID == settings.AgentID) continue;
    others.push_back(a);
  }
  if (others.empty()) return 0;
  io.err << "Warning: " << others.size() << " other agent(s) already enrolled for hostname "
         << base::quote(settings.Hostname) << ":\n";
  for (const auto& a : others) {
    io.err << "  " << shortID(a.ID) << "  identity=" << (a.Identity.empty() ? "agent" : a.Identity)
           << "\n";
  }
  io.err << "Multiple agents on one host share the claim pool (only one is chosen per job)\n"
         << "and each has its own HMAC secret. This is a security-sensitive setup.\n"
         << "Put each instance in its own -dir so credentials are not overwritten.\n";
  if (confirm(io, "Allow another agent on this host?", "-allow-multi", allowMulti)) return 0;
  io.err << "enroll cancelled\n";
  return 1;
}

}  // namespace vorna::enroll
