#include "cli/usage.h"

#include <string>
#include <utility>

#include "platform/platform.h"

namespace vorna::cli {

const std::string_view kUsage =
    "vorna-agent \u2014 execute jobs from vorna middleware (never decides)\n"
    "\n"
    "Usage:\n"
    "  vorna-agent enroll [flags]\n"
    "  vorna-agent run [flags]\n"
    "  vorna-agent install [--dry-run] [--user|--system] [--dir DIR] [--name UNIT]\n"
    "  vorna-agent uninstall [--dry-run] [--user|--system]\n"
    "  vorna-agent start|stop\n"
    "  vorna-agent status\n"
    "  vorna-agent logs\n"
    "  vorna-agent version\n"
    "  vorna-agent update [--check|--apply]\n"
    "  vorna-agent pi [enroll|run|...]  propose plan changes (never executes jobs)\n"
    "\n"
    "Legacy (still accepted): vorna-agent -enroll ... / vorna-agent -id ... -token ... [-once]\n"
    "\n"
    "Config directory: -dir PATH, else $VORNA_CONFIG_DIR, else $XDG_CONFIG_HOME/vorna, else "
    "~/.config/vorna.\n"
    "Each agent instance needs its own directory (agent.json). -config sets the JSON file "
    "directly.\n"
    "Enroll warns if that directory already has an agent, and asks before a second agent on the "
    "same hostname.\n"
    "Non-interactive: -yes overwrites the file; -allow-multi allows another agent on this host.\n"
    "Install copies the binary to /usr/local/bin (or ~/.local/bin with --user) and enables the OS "
    "service.\n"
    "Install -name sets the systemd/launchd unit when running more than one agent on a host.\n"
    "\n"
    "Env VORNA_SERVER, VORNA_HOSTNAME, VORNA_AGENT_ID, VORNA_AGENT_TOKEN, VORNA_AGENT_SECRET, "
    "VORNA_STATE_DIR, VORNA_ENROLL_TOKEN, VORNA_REQUIRE_SIGNATURE\n"
    "override the file. Flags apply when the matching env var is unset.\n"
    "\n";

namespace {

// The lines of kUsage that name POSIX places and tools, and what Windows says instead.
constexpr std::pair<std::string_view, std::string_view> kWindowsLines[] = {
    {"  vorna-agent install [--dry-run] [--user|--system] [--dir DIR] [--name UNIT]\n"
     "  vorna-agent uninstall [--dry-run] [--user|--system]\n",
     "  vorna-agent install [--dry-run] [--dir DIR] [--name SERVICE] [--workdir DIR] "
     "[--state-dir DIR]\n"
     "  vorna-agent uninstall [--dry-run]\n"},
    {"Config directory: -dir PATH, else $VORNA_CONFIG_DIR, else $XDG_CONFIG_HOME/vorna, else "
     "~/.config/vorna.\n",
     "Config directory: -dir PATH, else %VORNA_CONFIG_DIR%, else %XDG_CONFIG_HOME%\\vorna, else "
     "%APPDATA%\\vorna.\n"},
    {"Install copies the binary to /usr/local/bin (or ~/.local/bin with --user) and enables the OS "
     "service.\n"
     "Install -name sets the systemd/launchd unit when running more than one agent on a host.\n",
     "Install (as an administrator) copies the program to %ProgramFiles%\\vorna and the "
     "configuration to\n"
     "%ProgramData%\\vorna\\SERVICE, which also holds the service's state, working directory "
     "and service.log,\n"
     "and registers and starts an automatic Windows service running as LocalSystem.\n"
     "Install -name sets the service name when running more than one agent on a host.\n"
     "Logs prints the end of the service's log.\n"},
};

}  // namespace

std::string windowsUsage() {
  std::string text(kUsage);
  for (const auto& [posix, windows] : kWindowsLines) {
    if (const auto at = text.find(posix); at != std::string::npos) {
      text.replace(at, posix.size(), windows);
    }
  }
  return text;
}

std::string_view usage() {
  static const std::string windows = windowsUsage();
  return platform::onWindows() ? std::string_view(windows) : kUsage;
}

}  // namespace vorna::cli
