#include "session/client.h"

#include <iostream>

#include "base/credentials.h"
#include "base/json.h"
#include "base/strings.h"
#include "mw/mw.h"
#include "platform/fs.h"
#include "platform/platform.h"
#include "session/logf.h"

namespace vorna::agent {

Client::Client()
    : http(net::Client::shared()),
      sleeper(std::make_shared<base::Sleeper>()),
      watchSleeper(sleeper),
      errOut(&std::cerr) {}

std::string Client::State() const {
  std::lock_guard lock(mu);
  return state.empty() ? "idle" : state;
}

void Client::setState(std::string s) {
  std::lock_guard lock(mu);
  state = std::move(s);
}

std::string replayPath(const std::string& stateDir) {
  return platform::joinPath(stateDir, "replay.json");
}

std::string replayLockPath(const std::string& stateDir) {
  return platform::joinPath(stateDir, "replay.lock");
}

verify::ReplaySet& Client::replaySet() {
  std::lock_guard lock(mu);
  if (!seen) {
    seen = StateDir.empty() ? std::make_unique<verify::ReplaySet>(kReplayLimit)
                            : std::make_unique<verify::ReplaySet>(
                                  kReplayLimit, replayPath(StateDir), replayLockPath(StateDir));
  }
  return *seen;
}

std::string Client::peekUpdateError() const {
  std::lock_guard lock(mu);
  return updateErr;
}

void Client::setUpdateError(std::string e) {
  std::lock_guard lock(mu);
  updateErr = std::move(e);
}

bool Client::firstNotice(std::string key) {
  std::lock_guard lock(mu);
  if (noticed.contains(key)) return false;
  if (noticed.size() >= kMaxNoted) noticed.clear();
  noticed.insert(std::move(key));
  return true;
}

void Client::writeErrLine(std::string_view line) {
  writeMasked(base::excerpt(mask(line), kMaxLogLine));
}

std::string Client::mask(std::string_view text) const {
  return base::redactURLs(base::redact(text, Token, Secret));
}

void Client::writeMasked(std::string_view masked) {
  std::lock_guard lock(outMu);
  *errOut << masked;
  if (masked.empty() || masked.back() != '\n') *errOut << '\n';
  errOut->flush();
}

void Client::logLine(std::string message) {
  // Masked before it is cut, so that a credential can never be left half-masked by the cut.
  std::string line = base::excerpt(mask(message), kMaxLogLine);
  writeMasked(line);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  std::lock_guard lock(mu);
  logs.push_back(std::move(line));
  if (logs.size() > kMaxLogLines) dropOldest(logs.size() - kMaxLogLines);
}

std::vector<std::string> Client::Logs() const {
  std::lock_guard lock(mu);
  return logs;
}

std::string Client::agentURL(std::string_view path) const {
  return mw::agentURL(ServerURL, AgentID, Token, path);
}

void Client::postLogs(const base::Context& ctx) {
  if (AgentID.empty() || Token.empty()) return;
  std::vector<std::string> lines;
  std::uint64_t firstSent = 0;
  {
    std::lock_guard lock(mu);
    lines = logs;
    firstSent = logsDropped;
  }
  if (lines.empty()) return;
  base::Json body = base::Json::object();
  body["lines"] = lines;
  auto resp = http->Do(ctx, net::Request{.method = "POST",
                                         .url = agentURL("/logs"),
                                         .headers = {{"Content-Type", "application/json"}},
                                         .body = base::encodeJson(body),
                                         .timeout = std::chrono::seconds(30)});
  if (!resp || resp->status != 200) return;
  // Drop only what was sent: lines logged while the request ran stay for the next relay.
  std::lock_guard lock(mu);
  std::uint64_t end = firstSent + lines.size();
  if (end > logsDropped) dropOldest(std::min<std::uint64_t>(end - logsDropped, logs.size()));
}

void Client::dropOldest(std::size_t n) {
  logs.erase(logs.begin(), logs.begin() + static_cast<std::ptrdiff_t>(n));
  logsDropped += n;
}

std::unique_ptr<Client> clientFrom(const ClientMode& mode, const config::File& f) {
  if (!f.StateDir.empty()) (void)platform::mkdirAll(f.StateDir);
  auto c = std::make_unique<Client>();
  std::string envSecret = platform::getEnv("VORNA_AGENT_SECRET");
  c->ServerURL = f.Server;
  c->Hostname = f.Hostname;
  c->Token = f.Token;
  c->Secret = envSecret.empty() ? f.Secret : envSecret;
  c->AgentID = f.AgentID;
  c->CapsPath = f.Caps;
  c->Once = mode.once;
  c->StateDir = f.StateDir;
  c->RequireSignature = f.RequireSignature;
  return c;
}

}  // namespace vorna::agent
