// Files: whole-file reads, owner-only directories and atomic owner-only writes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorna::platform {

// Whether an error came from a missing file or directory.
bool isNotFound(const base::Error& err);
const base::Error& errNotFound();

// The whole file. A missing file is an error for which isNotFound holds.
base::Result<std::string> readFile(std::string_view path);

// The whole file when it holds at most maxBytes; a longer file is an error, read no further than
// one byte past the limit. A missing file is an error for which isNotFound holds.
base::Result<std::string> readFileLimited(std::string_view path, std::size_t maxBytes);

// Files and directories made here are owner-only: only the user running the agent may read or
// change them (0600 and 0700 on POSIX; an access list for the owner alone on Windows). They hold
// credentials and results.

// Creates dir and its missing parents, each new one owner-only. Directories that already exist
// are left as they are.
base::MaybeError mkdirAll(std::string_view dir);

// Replaces path's content atomically with an owner-only file: a temporary file in the same
// directory (whose name never ends in ".json"), written, flushed, renamed over path, and the
// directory synced. A crash leaves either the old content or the new one, never a part.
base::MaybeError writeFileAtomic(std::string_view path, std::string_view data);

base::MaybeError removeFile(std::string_view path);

// Whether name is one of the temporary names writeFileAtomic uses.
bool isAtomicWriteTemporary(std::string_view name);

// Removes the temporary files that a kill during writeFileAtomic leaves behind in dir: only
// names of its own pattern, nothing else. Returns how many were removed; a missing directory
// has none.
std::size_t removeStaleTemporaries(std::string_view dir);

struct DirEntry {
  std::string name;
  bool isDir;
};
// The entries of dir sorted by name, without "." and "..". A missing directory is an error for
// which isNotFound holds.
base::Result<std::vector<DirEntry>> listDir(std::string_view dir);

}  // namespace vorna::platform
