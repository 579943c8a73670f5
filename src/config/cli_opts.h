// The agent's parsed command-line options. Every field starts empty or false: defaults are applied
// by the settings merge, and intervals stay as typed.
#pragma once

#include <string>

namespace vorna::config {

struct cliOpts {
  std::string Server;
  std::string Hostname;
  std::string Token;
  std::string Workdir;
  std::string Secret;
  std::string ID;
  std::string CapsPath;
  std::string ConfigPath;
  bool Once = false;
  bool Enroll = false;
  bool DryRun = false;
  bool User = false;
  bool System = false;
  std::string Poll;
  std::string Heartbeat;
  std::string Dir;
  std::string Name;
  bool Yes = false;
  bool AllowMulti = false;
  std::string StateDir;
  std::string LogFile;
  std::string EnrollToken;
  bool RequireSignature = false;
};

}  // namespace vorna::config
