#include "pi/safeguards.h"

#include <vector>

#include "base/format.h"
#include "enroll/safeguards.h"
#include "mw/lists.h"
#include "mw/mw.h"
#include "net/http.h"

namespace vorna::pi {

namespace {

constexpr std::size_t kMaxAgentList = 1 << 20;

// The agents the middleware lists, or nothing when the answer is not a list of agents.
std::optional<std::vector<mw::listedAgent>> decodeAgents(const net::Response& resp) {
  if (resp.status != 200 || resp.truncated) return std::nullopt;
  auto rows = mw::decodeList(resp.body);
  if (!rows) return std::nullopt;
  auto agents = mw::decodeAgents(*rows);
  if (!agents) return std::nullopt;
  return std::move(*agents);
}

}  // namespace

int confirmReplace(base::Io& io, const std::string& path, bool yes) {
  static constexpr enroll::ReplaceWording kWording{
      .warning = "Warning: a pi-agent is already installed in this directory",
      .showServer = false,
      .consequence =
          "Re-enrolling overwrites this file. The previous token and HMAC secret stop working.\n",
      .question = "Overwrite the existing pi-agent in this directory?"};
  return enroll::confirmReplace(io, path, yes, kWording);
}

int confirmMultiHost(base::Io& io, bool allowMulti, const config::File& settings) {
  auto resp = net::Client::plain()->Do(
      base::Context::background(), net::Request{.method = "GET",
                                                .url = mw::trimBase(settings.Server) + "/agents",
                                                .timeout = std::chrono::seconds(3),
                                                .maxBody = kMaxAgentList});
  if (!resp) {
    io.err << "warning: could not list agents (" << resp.error().message()
           << "); pass -allow-multi if another agent already uses this hostname\n";
    return 0;
  }
  const auto agents = decodeAgents(*resp);
  if (!agents) return 0;
  std::size_t others = 0;
  for (const auto& a : *agents) {
    if (a.Hostname != settings.Hostname) continue;
    if (!settings.AgentID.empty() && a.ID == settings.AgentID) continue;
    ++others;
  }
  if (others == 0) return 0;
  io.err << "Warning: " << others << " other agent(s) already enrolled for hostname "
         << base::quote(settings.Hostname) << "\n"
         << "Put each instance in its own -dir so credentials are not overwritten.\n";
  if (enroll::confirm(io, "Allow another agent on this host?", "-allow-multi", allowMulti)) {
    return 0;
  }
  io.err << "enroll cancelled\n";
  return 1;
}

}  // namespace vorna::pi
