// The agent client: the one object the job machinery shares.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/io.h"
#include "config/config.h"

namespace vorna::agent {

class Client {
 public:
  std::string ServerURL;
  std::string Hostname;
  std::string Token;
  std::string AgentID;
  std::string Secret;
  std::string EnrollToken;
  std::string CapsPath;
  bool Once = false;
  std::string StateDir;

  // "idle" while no job runs, otherwise "running:" and the execution id.
  std::string State() const;
  void setState(std::string s);

 private:
  mutable std::mutex mu;
  std::string state;  // guarded by mu
};

// A new client from the effective settings; creates the state directory (errors ignored).
std::unique_ptr<Client> clientFrom(bool once, const config::File& f);

}  // namespace vorna::agent
