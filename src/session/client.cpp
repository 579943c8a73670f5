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

verify::ReplaySet& LazyReplaySet::get(const std::string& stateDir) {
  std::lock_guard lock(mu);
  if (!set) {
    set = stateDir.empty() ? std::make_unique<verify::ReplaySet>(kReplayLimit)
                           : std::make_unique<verify::ReplaySet>(kReplayLimit, replayPath(stateDir),
                                                                 replayLockPath(stateDir));
  }
  return *set;
}

verify::ReplaySet& Client::replaySet() {
  return seen.get(StateDir);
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
  logs.add(std::move(line));
}

std::vector<std::string> Client::Logs() const {
  return logs.lines();
}

void LogBuffer::add(std::string line) {
  std::lock_guard lock(mu);
  buf.push_back(std::move(line));
  if (buf.size() > kMaxLogLines) dropOldest(buf.size() - kMaxLogLines);
}

std::vector<std::string> LogBuffer::lines() const {
  std::lock_guard lock(mu);
  return buf;
}

LogBuffer::Batch LogBuffer::batch() const {
  std::lock_guard lock(mu);
  return {.lines = buf, .first = dropped};
}

void LogBuffer::sent(const Batch& b) {
  std::lock_guard lock(mu);
  std::uint64_t end = b.first + b.lines.size();
  if (end > dropped) dropOldest(std::min<std::uint64_t>(end - dropped, buf.size()));
}

void LogBuffer::dropOldest(std::size_t n) {
  buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
  dropped += n;
}

std::string Client::agentURL(std::string_view path) const {
  return mw::agentURL(ServerURL, AgentID, Token, path);
}

void Client::postLogs(const base::Context& ctx) {
  if (AgentID.empty() || Token.empty()) return;
  const LogBuffer::Batch batch = logs.batch();
  if (batch.lines.empty()) return;
  base::Json body = base::Json::object();
  body["lines"] = batch.lines;
  auto resp = http->Do(ctx, net::Request{.method = "POST",
                                         .url = agentURL("/logs"),
                                         .headers = {{"Content-Type", "application/json"}},
                                         .body = base::encodeJson(body),
                                         .timeout = std::chrono::seconds(30)});
  if (!resp || resp->status != 200) return;
  // Drop only what was sent: lines logged while the request ran stay for the next relay.
  logs.sent(batch);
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
