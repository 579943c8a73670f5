// The agent's effective settings: configuration file, environment, options and defaults merged
// into one record, the same way for every command.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "config/cli_opts.h"
#include "config/config.h"

namespace vorna::config {

inline constexpr std::string_view kDefaultServer = "http://127.0.0.1:3100";

struct Merged {
  File file;               // Kind is always "agent"
  std::string path;        // the configuration path used
  bool untrusted = false;  // a file or directory failed the trust check: do not start
  // Neither an option nor the file named the working directory: it is the system's default
  // (platform::defaultWorkdir), which the agent creates when it is missing.
  bool defaultWorkdir = false;
  // When the state directory is the default of a configuration other than the default one: the
  // directory earlier versions used for it instead, shared by every agent of the user, where
  // results it queued before the upgrade may still wait. Empty otherwise.
  std::string sharedStateDir;
};

// Merges file, environment, options and defaults. A load error is printed to err as
// "config load: %v" and the merge goes on without that file's values; when the error is a failed
// trust check, `untrusted` says so and the caller must stop.
Merged loadMerged(const cliOpts& opts, std::ostream& err);

// The configuration path the options name.
std::string configFilePath(const cliOpts& opts);

// The trimmed directory made absolute; empty for a blank text.
std::string absDir(std::string_view dir);

// The default durable state directory of the agent whose configuration file is configPath.
// Each configuration gets its own, so that agents enrolled in different directories never share
// queued results or running jobs: the agent of the default configuration (configPath empty or
// the per-user "agent" file) keeps the directory every agent shared before, so its queued
// results stay where they are; any other gets that name with "-" and the first 12 hex digits of
// the SHA-256 of its configuration path (absolute, in the system's case) appended.
std::string defaultStateDir(std::string_view configPath = {});

// Whether every job must carry a valid signature: VORNA_REQUIRE_SIGNATURE when not blank (a truth
// value: 1, t, true, 0, f, false in any of the usual cases; anything else warns on err and counts
// as true), else the option when given, else the file.
bool requireSignature(const cliOpts& opts, const File& f, std::ostream& err);

// The operating system's host name, or "unknown".
std::string getHostname();

}  // namespace vorna::config
