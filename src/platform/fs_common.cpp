// The parts of the file layer that are the same on every system.
#include <algorithm>

#include "platform/fs.h"
#include "platform/platform.h"

namespace vorna::platform {

using base::Error;

const Error& errNotFound() {
  static const Error e = Error::sentinel("no such file or directory");
  return e;
}

bool isNotFound(const Error& err) {
  return base::is(err, errNotFound());
}

const Error& errUntrusted() {
  static const Error e = Error::sentinel("untrusted path");
  return e;
}

bool isAtomicWriteTemporary(std::string_view name) {
  // "." + the target's name + "." + six random letters or digits + ".tmp"
  constexpr std::size_t kRandom = 6;
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() < 1 + 1 + 1 + kRandom + kSuffix.size() || name[0] != '.' ||
      !name.ends_with(kSuffix)) {
    return false;
  }
  auto random = name.substr(name.size() - kSuffix.size() - kRandom, kRandom);
  auto isAlnum = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  };
  return std::all_of(random.begin(), random.end(), isAlnum) &&
         name[name.size() - kSuffix.size() - kRandom - 1] == '.';
}

std::size_t removeStaleTemporaries(std::string_view dir) {
  auto entries = listDir(dir);
  if (!entries) return 0;
  std::size_t removed = 0;
  for (const auto& e : *entries) {
    if (e.isDir || !isAtomicWriteTemporary(e.name)) continue;
    if (!removeFile(joinPath(dir, e.name))) ++removed;
  }
  return removed;
}

}  // namespace vorna::platform
