#include "agent/client.h"

#include "platform/fs.h"
#include "platform/platform.h"

namespace vorna::agent {

std::string Client::State() const {
  std::lock_guard lock(mu);
  return state.empty() ? "idle" : state;
}

void Client::setState(std::string s) {
  std::lock_guard lock(mu);
  state = std::move(s);
}

std::unique_ptr<Client> clientFrom(bool once, const config::File& f) {
  if (!f.StateDir.empty()) {
    // A failure shows up later, when the outbox is used.
    (void)platform::mkdirAll(f.StateDir, 0700);
  }
  auto c = std::make_unique<Client>();
  std::string envSecret = platform::getEnv("VORNA_AGENT_SECRET");
  c->ServerURL = f.Server;
  c->Hostname = f.Hostname;
  c->Token = f.Token;
  c->Secret = envSecret.empty() ? f.Secret : envSecret;
  c->AgentID = f.AgentID;
  c->CapsPath = f.Caps;
  c->Once = once;
  c->StateDir = f.StateDir;
  return c;
}

}  // namespace vorna::agent
