// Files: whole-file reads, owner-only directories and atomic owner-only writes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace vorna::platform {

// Paths are UTF-8 text everywhere in the program. These convert to and from the standard
// library's path type, whose narrow form is the system code page on Windows, not UTF-8.
std::filesystem::path fsPath(std::string_view utf8);
std::string utf8Path(const std::filesystem::path& p);

// Whether an error came from a missing file or directory.
bool isNotFound(const base::Error& err);
const base::Error& errNotFound();

// The whole file, when it is a regular file (after following links) of at most maxBytes bytes.
// Anything else is refused without blocking: a FIFO, a device or a directory is "not a regular
// file", a longer file is "larger than N bytes"; the error names the path. A missing file is an
// error for which isNotFound holds. Callers state the limit that fits what the file holds.
base::Result<std::string> readFile(std::string_view path, std::size_t maxBytes);

// Whether path names an existing file system entry (following links); reads nothing.
bool exists(std::string_view path);

// Whether path itself is a link of any kind, not followed: a symbolic link; on Windows also a
// junction or any other reparse point (the standard library's symlink_status does not see those
// there). False when it does not exist.
bool isLink(std::string_view path);

// As readFile, for files this process keeps for itself (results waiting to be sent, records of
// running jobs): path itself must not be a symbolic link, and the file must belong to the user
// running this process (on Windows also to the system account or the Administrators, who own
// what an elevated administrator creates); otherwise "is a symbolic link" or "not owned by this
// user". These refusals, and its "not a regular file" and "larger than N bytes", have
// errNotOwnFile() as cause: the file is refused for what it is, and will be again until it
// changes, where a failure to open or read it may pass.
base::Result<std::string> readOwnFile(std::string_view path, std::size_t maxBytes);

// The cause of readOwnFile's refusals.
const base::Error& errNotOwnFile();

// The error that marks a path failing checkTrusted.
const base::Error& errUntrusted();

// Whether path may hold credentials and results: owned by the user running this process or by
// the administrator (root on POSIX; on Windows the Administrators), writable by no one else
// (POSIX: no group or other write bit; Windows: an access list that grants no other user write),
// and not a symbolic link. None when it passes; otherwise an error for which `is(err,
// errUntrusted())` holds, naming the path, why, and the fix. A missing path is an error for which
// isNotFound holds.
base::MaybeError checkTrusted(std::string_view path);

// Whether a file holding credentials is kept from other users: none when only this user (on
// Windows also the system account and the Administrators) may read it; otherwise an error for
// which `is(err, errUntrusted())` holds, naming the path, who can read it, and the fix (POSIX:
// a group or other read bit; Windows: an access list granting another account read).
base::MaybeError checkPrivate(std::string_view path);

// Whether dir may serve as the base of checkTrustedPath for what this process makes and checks
// below it: judged as checkTrustedPath judges a base with an entry below (followed when it is a
// link; on POSIX a sticky directory that others may write passes, since the entries below it are
// then checked in turn). Lets a caller refuse a base before it creates anything there. Errors as
// checkTrusted's.
base::MaybeError checkTrustedBase(std::string_view dir);

// A file that passed checkTrustedPath.
struct TrustedFile {
  std::string path;  // base joined with rel
  // Windows: the file, held open without write or delete sharing while this lives, so that it
  // cannot be changed, replaced or renamed before a program is started from it. Empty on POSIX,
  // where the checked directories already leave no other user a way to do that.
  std::shared_ptr<void> hold;
};

// Whether the file rel below base may run with this process's rights: base, every directory
// below it down to the file, and the file must each pass as checkTrusted asks (owned by this user
// or the administrator, writable by no one else), so that no other user can swap any of them
// between the check and the start. On POSIX a sticky directory that others may write (/tmp)
// passes when the entry below it on the path belongs to this user or root: the sticky bit keeps
// others from renaming or removing that entry. Nothing below base may be a link (base itself may
// be one). rel may name a directory, which is then judged as the directories above it and not
// held. rel is relative; empty and "." elements are skipped, ".." is refused. An error names
// the path at fault, why and the fix, and `is(err, errUntrusted())` holds; a missing entry gives
// an error for which isNotFound holds.
base::Result<TrustedFile> checkTrustedPath(std::string_view base, std::string_view rel);

// Files and directories made here are owner-only: only the user running the agent may read or
// change them (0600 and 0700 on POSIX; on Windows an access list for that user, the system
// account and the Administrators, so that a service running as the system account and the
// administrator who set it up share its files). They hold credentials and results.

// Whether path is owner-only as the functions below make what they create: mode 0600 for a file
// and 0700 for a directory on POSIX; on Windows an access list whose entries grant nothing to
// anyone but the user running this process, the system account and the Administrators. False
// when it cannot be read.
bool isOwnerOnly(std::string_view path);

// Creates dir and its missing parents, each new one owner-only. Directories that already exist
// are left as they are.
base::MaybeError mkdirAll(std::string_view dir);

// Creates dir and its missing parents, each new one with `mode` (on Windows, where modes are not
// kept, new directories take their access list from their parent). What already exists, a link
// included, is left as it is. The error reads "mkdir <path>: <reason>".
base::MaybeError makeDirs(std::string_view dir, std::filesystem::perms mode);

// How far a write must have gone before it returns: through a power loss (the file and its
// directory flushed to the device), or through a kill of this process only (left to the
// operating system's cache, which a process's death does not lose).
enum class Durability { powerLoss, processKill };

// Replaces path's content atomically with an owner-only file: a temporary file in the same
// directory (whose name never ends in ".json"), written, flushed, renamed over path, and the
// directory synced (the flush and the sync only for Durability::powerLoss). A crash leaves
// either the old content or the new one, never a part.
base::MaybeError writeFileAtomic(std::string_view path, std::string_view data,
                                 Durability durability = Durability::powerLoss);

base::MaybeError removeFile(std::string_view path);

// An exclusive advisory lock on a file, held until release or until this object or the whole
// process ends, however it ends (the system drops the lock with the last handle). The handle is
// not inherited by child processes, so a job's processes never hold their agent's lock.
class FileLock {
 public:
  FileLock(FileLock&&) noexcept;
  FileLock& operator=(FileLock&&) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Removes the lock file and lets the lock go, in the order that never shows another process a
  // free lock on a file still in use.
  void releaseAndRemove();

  struct State;

 private:
  friend base::Result<std::optional<FileLock>> tryLockFile(std::string_view path);
  explicit FileLock(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Takes the lock on path without waiting, creating the file owner-only when missing (never
// through a symbolic link): the lock when taken; none when another holder has it, be it another
// process or another FileLock of this one; an error when the file cannot be opened.
base::Result<std::optional<FileLock>> tryLockFile(std::string_view path);

// Takes the lock on path as tryLockFile does, waiting while another holder has it: tried again a
// millisecond later, then at intervals growing to 20 ms, until it is taken, until ctx ends
// ("lock <path>: " and the context's error) or until `wait` has passed ("lock <path>: still held
// by another holder after <wait>"). For locks held over a short piece of work, not a job's.
// onHeld, when given, is called after each attempt that found the lock held (tests let go there).
base::Result<FileLock> lockFile(const base::Context& ctx, std::string_view path,
                                base::Duration wait, const std::function<void()>& onHeld = {});

// A log this process appends to, held open between writes. What it writes to is always a
// regular file with one name, owned by the user running this process (on Windows also by the
// system account or the Administrators, as readOwnFile accepts), in a directory that passes the
// trust rule of checkTrusted. On POSIX a sticky directory that others may write (/tmp) passes:
// they cannot rename or remove this user's file there, and whatever they plant at the name is
// refused for what it is.
// The checks are made on what was opened, never by a second lookup of the name. Not
// thread-safe: the caller serialises.
class LogAppender {
 public:
  // Opens the log at path: the directory first (reached as its path leads, links included), then
  // the file by its name within that directory, not following a link there and never waiting (a
  // FIFO or a device is refused, not opened for good). A missing file is created owner-only and
  // exclusively, so that no one can put another file there between the look and the create.
  // Refusals read "<path>: <why>; fix: <what to do>" and have errUntrusted() as cause.
  static base::Result<LogAppender> open(std::string_view path);

  LogAppender(LogAppender&&) noexcept;
  LogAppender& operator=(LogAppender&&) noexcept;
  LogAppender(const LogAppender&) = delete;
  LogAppender& operator=(const LogAppender&) = delete;
  ~LogAppender();

  // Appends data in one write; returns the file's size after it.
  base::Result<std::uint64_t> append(std::string_view data);

  // Renames the file to its path with suffix appended (replacing a file there), then creates a
  // new one at path as open does, exclusively: a file found there was put there by someone
  // else, and is refused. When the rename fails the current file is kept; when the create
  // fails there is none and every append fails.
  base::MaybeError rotate(std::string_view suffix);

  // Whether there is a file to append to: false once a rotation's new file was refused.
  bool isOpen() const;

  struct State;

 private:
  explicit LogAppender(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Renames from to to, replacing a file at to. On Windows a virus scanner or an indexer that has
// either file open for a moment makes a rename fail at once (a sharing, lock or access error);
// those are tried again for a few seconds before the last error is returned. The error reads
// "rename <from> to <to>: <reason>".
base::MaybeError renameReplacing(std::string_view from, std::string_view to);

// Why this system cannot safely hold the relative path name as a file or directory of that name,
// naming the element at fault; none when it can. On Windows each element (split at "/" and "\")
// must pass windowsNameProblem (platform/windows_names.h): "aux" would open a device, "a:b" a
// stream of another file. On POSIX every such name is an ordinary one, so there is none.
std::optional<std::string> nameProblem(std::string_view name);

// The key under which this system compares file names: two paths with one key name one file.
// Windows ignores case in names, so there it is the name in upper case with backslashes as
// separators; on POSIX it is the name itself.
std::string fileNameKey(std::string_view name);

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
