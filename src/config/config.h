// The JSON configuration files of the two personalities: where they live, how they are read,
// merged and written. Knows nothing of environment overrides or options.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorna::config {

// One configuration file, and also the record of effective settings. Empty fields are left out
// when written.
struct File {
  std::string Kind;
  std::string Server;
  std::string Hostname;
  std::string AgentID;
  std::string Token;
  std::string Secret;
  std::string Workdir;
  std::string Caps;
  std::string PollInterval;
  std::string HeartbeatInterval;
  std::string StateDir;
  // Refuse every job without a valid signature. In a file, the key "requireSignature" holds a
  // JSON truth value; written only when set.
  bool RequireSignature = false;

  bool operator==(const File&) const = default;
};

// The per-user configuration directory.
std::string Dir();
// The machine-wide configuration directory.
std::string SystemDir();
// The kind's file in dir, or in the per-user directory when dir is blank. A blank kind is "agent".
std::string PathAt(std::string_view dir, std::string_view kind);
// The kind's file in the machine-wide directory.
std::string SystemPath(std::string_view kind);

struct Loaded {
  File file;
  std::string path;  // the per-user path, whether or not a file was found there
  base::MaybeError err;
};
// The machine-wide file merged under the per-user file. Missing files are not errors. A file, or
// the directory holding it, that fails platform::checkTrusted is not read: the error says so and
// `is(err, platform::errUntrusted())` holds.
Loaded Load(std::string_view kind);

// Exactly one file; a missing file gives the empty record and no error.
struct Read {
  File file;
  base::MaybeError err;
};
Read ReadFile(std::string_view path);

// A file's bytes decoded into a fresh record. The error (invalid JSON, a key of the wrong type)
// says where and why but never quotes the text: the file holds credentials.
base::Result<File> decodeFile(std::string_view data);

// Writes the record (owner-only, atomically) and returns the path written. A directory that fails
// platform::checkTrusted is not written to.
base::Result<std::string> SavePath(std::string_view path, File f);

// The kinds that have a file in dir (the per-user directory when blank), sorted by name.
base::Result<std::vector<std::string>> ListKindsAt(std::string_view dir);

// An interval setting: blank gives def, "0" gives zero, an interval text such as 5s or 1m30s its
// value (negative included), anything else def.
std::chrono::nanoseconds Duration(std::string_view text, std::chrono::nanoseconds def);

// The record as written to disk: keys in declared order, two-space indent, one final line feed.
std::string encodeFile(File f);

}  // namespace vorna::config
