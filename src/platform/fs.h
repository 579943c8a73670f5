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

// Creates dir and its missing parents with the given mode (0700 for owner-only).
base::MaybeError mkdirAll(std::string_view dir, unsigned mode = 0700);

// Replaces path's content atomically: a temporary file in the same directory (whose name never
// ends in ".json"), written with `mode`, flushed, renamed over path, and the directory synced.
// A crash leaves either the old content or the new one, never a part.
base::MaybeError writeFileAtomic(std::string_view path, std::string_view data,
                                 unsigned mode = 0600);

base::MaybeError removeFile(std::string_view path);

struct DirEntry {
  std::string name;
  bool isDir;
};
// The entries of dir sorted by name, without "." and "..". A missing directory is an error for
// which isNotFound holds.
base::Result<std::vector<DirEntry>> listDir(std::string_view dir);

}  // namespace vorna::platform
