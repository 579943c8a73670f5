// The parts of the file layer and of path cleaning that are the same on every system.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/fs.h"
#include "platform/path_common.h"
#include "platform/platform.h"

namespace vorna::platform {

using base::Error;

std::filesystem::path fsPath(std::string_view utf8) {
  const std::string form = systemPathForm(utf8);
  // The path constructor takes char8_t text as UTF-8 on every system; plain char would be read in
  // the native narrow encoding.
  std::u8string text(form.size(), u8'\0');
  std::copy(form.begin(), form.end(), reinterpret_cast<char*>(text.data()));
  return std::filesystem::path(text);
}

std::string utf8Path(const std::filesystem::path& p) {
  const std::u8string text = p.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

const Error& errNotFound() {
  static const Error e = Error::sentinel("no such file or directory");
  return e;
}

bool isNotFound(const Error& err) {
  return base::is(err, errNotFound());
}

const Error& errNotOwnFile() {
  static const Error e = Error::sentinel("not this process's own file");
  return e;
}

const Error& errUntrusted() {
  static const Error e = Error::sentinel("untrusted path");
  return e;
}

// With "/" as separator, base "/srv" and rel "a/./b" give "/srv", "/srv/a", "/srv/a/b". Each entry
// extends the one before it, so the order is top down.
base::Result<std::vector<std::string>> trustChain(std::string_view base, std::string_view rel,
                                                  std::string_view separators) {
  std::vector<std::string> chain{cleanPath(base)};
  auto refuse = [&](std::string why) {
    // rel as given: cleaned, "a/../b" would hide what was refused.
    std::string below = joinPath(chain.front(), "x");
    // Joining a dummy "x" and dropping it leaves the base with exactly one separator, also when
    // the base is the root itself.
    below.pop_back();
    return base::fail(Error::withCause(
        below + std::string(rel) + ": " + why + "; name the file below " + chain.front(),
        errUntrusted()));
  };
  if (rel.empty() || isAbsolutePath(rel)) return refuse("not a path below the checked directory");
  for (std::size_t start = 0; start <= rel.size();) {
    std::size_t end = rel.find_first_of(separators, start);
    if (end == std::string_view::npos) end = rel.size();
    const std::string_view element = rel.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") return refuse("climbs out of the checked directory");
    chain.push_back(joinPath(chain.back(), element));
  }
  // A rel such as "." passes the first test but adds no element; without this check the base alone
  // would come back as a valid chain.
  if (chain.size() < 2) return refuse("not a path below the checked directory");
  return chain;
}

bool isAtomicWriteTemporary(std::string_view name) {
  // "." + the target's name + "." + six random letters or digits + ".tmp"
  constexpr std::size_t kRandom = 6;
  constexpr std::string_view kSuffix = ".tmp";
  // The shortest match has 13 characters, as in ".a.Ab12Cd.tmp". Testing the length first keeps
  // name[0] and the unsigned subtractions below in range.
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
    // An empty result means success, so a file that could not be removed is skipped and left out
    // of the count.
    if (!removeFile(joinPath(dir, e.name))) ++removed;
  }
  return removed;
}

// Uses parts as a stack of views into rest. "a/../../b" pushes "a", pops it, then meets ".." with
// nothing to pop: unrooted, that ".." is kept and the result is "../b"; rooted, it is dropped and
// the result is "b".
std::string cleanElements(std::string_view rest, std::string_view separators, char sep,
                          bool rooted) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find_first_of(separators, start);
    if (end == std::string_view::npos) end = rest.size();
    auto part = rest.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." must not be popped by the next one, or "../.." would cancel out to nothing.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Walks up from dir to the nearest existing entry, collecting what is missing, then creates in
// reverse so that each parent exists before its child. On an error, the directories already made
// stay.
base::MaybeError makeDirs(std::string_view dir, std::filesystem::perms mode) {
  namespace fs = std::filesystem;
  std::vector<fs::path> missing;
  std::error_code ec;
  for (fs::path p = fsPath(dir); !p.empty(); p = p.parent_path()) {
    // symlink_status does not follow links, so even a dangling link counts as existing and ends
    // the walk.
    if (fs::exists(fs::symlink_status(p, ec))) break;
    missing.push_back(p);
    // A root is its own parent, so without this the walk would never end; a relative path ends by
    // becoming empty.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Made meanwhile by someone else is as good as made here.
    if (!fs::create_directory(*it, ec) && !ec) continue;
    // Set separately because create_directory takes no mode and its result is subject to the
    // process's umask on POSIX.
    if (!ec) fs::permissions(*it, mode, ec);
    if (ec) return Error("mkdir " + utf8Path(*it) + ": " + ec.message());
  }
  return std::nullopt;
}

namespace {

// A wait as the lock's error names it: whole seconds when it is some, milliseconds otherwise.
std::string waitText(base::Duration wait) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
  // 2000 ms reads "2s" and 1500 ms reads "1500ms"; zero reads "0s".
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

}  // namespace

// Polled rather than a blocking lock call: neither system's blocking call can be given a deadline
// or be woken by a cancellation, and the locks this serves are held for milliseconds.
base::Result<FileLock> lockFile(const base::Context& ctx, std::string_view path,
                                base::Duration wait, const std::function<void()>& onHeld) {
  const auto until = base::after(base::Clock::now(), wait);
  base::Duration pause = std::chrono::milliseconds(1);
  for (;;) {
    // The attempt comes before the context and deadline checks, so a zero wait or an already ended
    // context still gets one try. The outer result carries an error, the inner optional tells
    // taken from held.
    auto lock = tryLockFile(path);
    if (!lock) return base::fail(lock.error());
    if (*lock) return std::move(**lock);
    if (onHeld) onHeld();
    if (auto err = ctx.err()) return base::fail(base::wrap("lock " + std::string(path), *err));
    const auto now = base::Clock::now();
    if (now >= until) {
      return base::fail(Error("lock " + std::string(path) +
                              ": still held by another holder after " + waitText(wait)));
    }
    // Capping the pause at the time left wakes the loop at the deadline for a last attempt. When
    // the sleep reports false, the loop tries again and checks ctx without lengthening the pause.
    if (!base::sleepFor(ctx, std::min<base::Duration>(pause, until - now))) continue;
    // Pauses run 1, 2, 4, 8, 16 and then 20 ms.
    pause = std::min<base::Duration>(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace vorna::platform
