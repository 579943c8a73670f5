// clang-format off
#include <windows.h>  // first: the headers below need its types
// clang-format on
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstdint>
#include <random>

#include "base/format.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "platform/path_common.h"
#include "platform/platform.h"
#include "platform/windows/security.h"
#include "platform/windows/win_util.h"
#include "platform/windows_names.h"

namespace vorna::platform {

using base::Error;
using base::MaybeError;
using base::Result;
using windows::Handle;
using windows::toWidePath;
using windows::winError;

namespace {

// "op path: reason", keeping "not found" recognisable.
Error pathError(std::string_view op, std::string_view path, DWORD err) {
  return winError(std::string(op) + " " + std::string(path), err);
}

// The part after the last separator of either kind, or the whole path without one. A path that
// ends in a separator gives an empty name, which LogAppender::open refuses.
std::string baseOf(std::string_view path) {
  auto sep = path.find_last_of("\\/");
  return std::string(sep == std::string_view::npos ? path : path.substr(sep + 1));
}

// What a read asks of the file besides being a regular one.
struct ReadRules {
  bool ownedByMe = false;  // refused unless this user owns it
};

// Reads an open handle of path whole, within maxBytes, when it is a regular file that meets
// rules.
Result<std::string> readOpened(HANDLE h, std::string_view path, std::size_t maxBytes,
                               const ReadRules& rules) {
  const std::string p(path);
  // With ownedByMe, a refusal carries errNotOwnFile as its cause, so a caller can tell "this file
  // does not qualify" from a failed system call, which is reported without that cause.
  auto refuse = [&](std::string why) {
    std::string message = "read " + p + ": " + why;
    if (rules.ownedByMe) return base::fail(Error::withCause(std::move(message), errNotOwnFile()));
    return base::fail(Error(std::move(message)));
  };
  BY_HANDLE_FILE_INFORMATION info{};
  // FILE_TYPE_DISK rules out pipes, consoles and other devices, on which a read could block or
  // have no end. The checks go through the handle, so they concern the very file that is read
  // below.
  if (::GetFileType(h) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return refuse("not a regular file");
  }
  if (rules.ownedByMe) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                          nullptr, &sd) != ERROR_SUCCESS) {
      return base::fail(Error("read " + p + ": its owner cannot be read"));
    }
    // owner points into the memory of sd, so the verdict has to be taken before sd is freed.
    const bool trusted = windows::isTrustedOwner(owner);
    ::LocalFree(sd);
    if (!trusted) return refuse("not owned by this user");
  }
  auto tooLarge = [&] { return refuse("larger than " + std::to_string(maxBytes) + " bytes"); };
  // The size comes in two 32-bit halves: high 1 and low 0 make 4294967296 bytes. Checking it here
  // refuses a large file before any of it is read.
  std::uint64_t size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > maxBytes) return tooLarge();
  std::string out;
  char buf[65536];
  while (true) {
    // The file may grow after the size check, so the loop asks for up to one byte beyond the
    // limit. With maxBytes 10 the first read wants 11 bytes: getting 10 leaves 1 to ask for, which
    // must find the end, and getting 11 means too large. At the top of the loop out holds at most
    // maxBytes bytes, so want is at least 1 and a count of zero means the end of the file.
    DWORD want = static_cast<DWORD>(std::min(sizeof buf, maxBytes + 1 - out.size()));
    DWORD n = 0;
    if (!::ReadFile(h, buf, want, &n, nullptr))
      return base::fail(pathError("read", path, ::GetLastError()));
    if (n == 0) break;
    out.append(buf, n);
    if (out.size() > maxBytes) return tooLarge();
  }
  return out;
}

Handle openForReading(std::string_view path, DWORD flags) {
  // Full sharing lets others write, rename or delete the file while it is being read. The extra
  // flags let readOwnFile open a link as itself.
  return Handle(::CreateFileW(toWidePath(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | flags, nullptr));
}

// False as well when the attributes cannot be read, so a missing path goes on to the caller's
// open, which reports the real error.
bool isDirectory(std::string_view path) {
  DWORD attrs = ::GetFileAttributesW(toWidePath(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Writes all of data to h; NO_ERROR or the error of the write that failed.
DWORD writeAll(HANDLE h, std::string_view data) {
  // WriteFile takes a 32-bit count, so the data goes out in pieces of at most 1 GiB: 2.5 GiB
  // become 1, 1 and 0.5. Advancing by n rather than by chunk also continues correctly after a
  // short write. Empty data writes nothing and succeeds.
  std::size_t off = 0;
  while (off < data.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - off, 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(h, data.data() + off, chunk, &n, nullptr)) return ::GetLastError();
    off += n;
  }
  return NO_ERROR;
}

}  // namespace

Result<std::string> readFile(std::string_view path, std::size_t maxBytes) {
  // Asked first because opening a directory without backup semantics fails with "access denied",
  // which would hide the real reason. Links are followed here, unlike in readOwnFile.
  if (isDirectory(path))
    return base::fail(Error("read " + std::string(path) + ": not a regular file"));
  Handle h = openForReading(path, 0);
  if (!h.valid()) return base::fail(pathError("open", path, ::GetLastError()));
  return readOpened(h.get(), path, maxBytes, {.ownedByMe = false});
}

Result<std::string> readOwnFile(std::string_view path, std::size_t maxBytes) {
  // These looks by name give links and directories their own messages. If the attributes cannot be
  // read, both tests are passed over and the open below reports why. The owner is judged later, in
  // readOpened, through the handle.
  DWORD attrs = ::GetFileAttributesW(toWidePath(path).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return base::fail(
        Error::withCause("read " + std::string(path) + ": is a symbolic link", errNotOwnFile()));
  }
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return base::fail(
        Error::withCause("read " + std::string(path) + ": not a regular file", errNotOwnFile()));
  }
  // With this flag a reparse point is opened as itself, so the open does not follow a link to some
  // other file.
  Handle h = openForReading(path, FILE_FLAG_OPEN_REPARSE_POINT);
  if (!h.valid()) return base::fail(pathError("open", path, ::GetLastError()));
  return readOpened(h.get(), path, maxBytes, {.ownedByMe = true});
}

namespace {

// checkTrusted's verdict over p's owner and access list.
MaybeError judge(const std::string& p, PSID owner, PACL dacl) {
  // Every refusal names the problem and a command that mends it, with errUntrusted as the cause
  // for callers to test.
  auto untrusted = [&](const std::string& why, const std::string& fix) {
    return Error::withCause(p + ": " + why + "; " + fix, errUntrusted());
  };
  const std::string me =
      windows::sidName(const_cast<unsigned char*>(windows::currentUserSid().data()));
  // Empty when there is nothing to object to; otherwise it holds the kind of objection and the
  // account concerned. A wrong owner is answered with a change of owner, any other kind with an
  // access list cut down to this user: /inheritance:r drops the inherited entries and /grant:r
  // replaces the explicit ones for that account.
  const auto why = windows::distrust(owner, dacl);
  if (!why) return std::nullopt;
  if (why->kind == windows::Distrust::Kind::owner) {
    return untrusted(
        "owned by " + why->who + ", not by this user (" + me + ") or the Administrators",
        "fix: icacls \"" + p + "\" /setowner \"" + me + "\"");
  }
  return untrusted("writable by other users (" + why->who + ")",
                   "fix: icacls \"" + p + "\" /inheritance:r /grant:r \"" + me + ":F\"");
}

Error linkRefused(const std::string& p) {
  return Error::withCause(
      p + ": is a symbolic link; use the real path, or replace the link with it", errUntrusted());
}

// The verdict over the entry at p as its name leads there now.
MaybeError judgeNamed(const std::string& p, bool mayBeLink) {
  // The checks by name share this path; checkTrustedPath uses it for directories and judges a file
  // through an open handle instead. An entry whose attributes cannot be read is an error, not a
  // pass.
  const std::wstring wp = toWidePath(p);
  DWORD attrs = ::GetFileAttributesW(wp.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return pathError("check", p, ::GetLastError());
  if (!mayBeLink && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return linkRefused(p);
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = ::GetNamedSecurityInfoW(wp.c_str(), SE_FILE_OBJECT,
                                     OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                     nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return pathError("check", p, rc);
  // owner and dacl point into sd, so it must stay allocated until judge has returned.
  std::unique_ptr<void, decltype(&::LocalFree)> hold(sd, &::LocalFree);
  return judge(p, owner, dacl);
}

}  // namespace

MaybeError checkTrusted(std::string_view path) {
  // The entry itself must not be a link, since the verdict would otherwise leave open where the
  // name leads next time.
  return judgeNamed(std::string(path), false);
}

MaybeError checkTrustedBase(std::string_view dir) {
  // The starting directory may be reached through a link; that is the one difference from
  // checkTrusted.
  return judgeNamed(std::string(dir), true);
}

MaybeError checkPrivate(std::string_view path) {
  const std::string p(path);
  // Only the access list is fetched, because the question here is who can read the file. The owner
  // is not judged, and a link is not refused.
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc =
      ::GetNamedSecurityInfoW(toWidePath(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return pathError("check", path, rc);
  std::unique_ptr<void, decltype(&::LocalFree)> hold(sd, &::LocalFree);
  auto reader = windows::otherReader(dacl);
  if (!reader) return std::nullopt;
  const std::string me =
      windows::sidName(const_cast<unsigned char*>(windows::currentUserSid().data()));
  return Error::withCause(p + ": holds credentials and is readable by other users (" + *reader +
                              "); fix: icacls \"" + p + "\" /inheritance:r /grant:r \"" + me +
                              ":F\"",
                          errUntrusted());
}

// What was checked is what runs: the directories from base down may be changed only by this
// user, the system account or the Administrators, so no one else can rename or replace an entry
// on the path; and the file itself is opened first, judged through that handle and held open
// without write or delete sharing until the caller lets go, so that it stays the file that
// CreateProcess opens (which asks only for read and execute sharing).
Result<TrustedFile> checkTrustedPath(std::string_view base, std::string_view rel) {
  // The chain runs from base to the final entry. The loop judges everything but the last element,
  // and only the first may be a link: with three elements, 0 and 1 are judged here and 2 is
  // handled below. Writing i + 1 < size keeps the unsigned arithmetic from wrapping.
  auto chain = trustChain(base, rel, "\\/");
  if (!chain) return std::unexpected(chain.error());
  for (std::size_t i = 0; i + 1 < chain->size(); ++i) {
    if (auto err = judgeNamed((*chain)[i], i == 0)) return std::unexpected(*err);
  }
  const std::string& file = chain->back();
  // A directory is judged by its name and not held: what lies below it is the caller's to check.
  const DWORD attrs = ::GetFileAttributesW(toWidePath(file).c_str());
  // If the attributes cannot be read, control falls through to the open, which turns the failure
  // into an error.
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    if (auto err = judgeNamed(file, false)) return std::unexpected(*err);
    // An empty hold tells the caller that nothing keeps this entry in place.
    return TrustedFile{.path = file, .hold = nullptr};
  }
  Handle h(::CreateFileW(toWidePath(file).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr));
  if (!h.valid()) return base::fail(pathError("check", file, ::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info))
    return base::fail(pathError("check", file, ::GetLastError()));
  // The open did not follow a link, so the handle shows the reparse attribute of the entry itself.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return base::fail(linkRefused(file));
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  // Asked of the handle, not the name, so owner and list belong to the file being held even if the
  // name has changed meanwhile.
  DWORD rc = ::GetSecurityInfo(h.get(), SE_FILE_OBJECT,
                               OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                               nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return base::fail(pathError("check", file, rc));
  std::unique_ptr<void, decltype(&::LocalFree)> security(sd, &::LocalFree);
  if (auto err = judge(file, owner, dacl)) return std::unexpected(*err);
  // Ownership passes from Handle to the shared pointer, whose deleter closes the file when the
  // last copy goes. Until then the restricted sharing stays in force.
  HANDLE raw = h.release();
  return TrustedFile{.path = file,
                     .hold = std::shared_ptr<void>(raw, [](void* p) { ::CloseHandle(p); })};
}

// Whatever cannot be read or understood answers false, so true means that each entry was examined.
// A list that is present but empty gives true, as it grants nothing to anyone; a null list is the
// opposite case.
bool isOwnerOnly(std::string_view path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(toWidePath(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  std::unique_ptr<void, decltype(&::LocalFree)> hold(sd, &::LocalFree);
  if (dacl == nullptr) return false;  // no list: everyone may do everything
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* raw = nullptr;
    if (!::GetAce(dacl, i, &raw)) return false;
    auto* header = static_cast<ACE_HEADER*>(raw);
    // Inherit-only entries apply to children and not to this object, and deny entries only take
    // rights away, so neither can let another user in.
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0 || header->AceType == ACCESS_DENIED_ACE_TYPE) {
      continue;
    }
    // Any other kind of entry may let someone in.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    // The SID is stored inline at the end of the entry; SidStart is merely its first four bytes,
    // so its address serves as the SID pointer.
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(raw)->SidStart;
    if (!windows::isCurrentUser(sid) && !windows::isAdministrative(sid)) return false;
  }
  return true;
}

bool isLink(std::string_view path) {
  // Counts every kind of reparse point, junctions included, not just symbolic links. A missing
  // path is no link.
  const DWORD attrs = ::GetFileAttributesW(toWidePath(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool exists(std::string_view path) {
  // Asks about the entry, not its target: a link whose target is gone still exists. Any failure to
  // read the attributes, such as denied access, answers false.
  return ::GetFileAttributesW(toWidePath(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

MaybeError mkdirAll(std::string_view dir) {
  std::string d = cleanPath(dir);
  DWORD attrs = ::GetFileAttributesW(toWidePath(d).c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES) {
    if ((attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) return std::nullopt;
    return Error("mkdir " + d + ": not a directory");
  }
  std::string parent = dirName(d);
  // The recursion goes up until it meets an existing directory, a root (which is its own parent)
  // or the current directory. For C:\a\b\c with only C:\a present, the calls for c and b go up,
  // the one for a returns at once, then b and c are made in that order.
  if (parent != d && parent != ".") {
    if (auto err = mkdirAll(parent)) return err;
  }
  // Applies to the directories made here; those already present keep the access they have.
  windows::OwnerOnly security({.directory = true});
  if (security.attributes() == nullptr) return pathError("mkdir", d, security.error());
  if (!::CreateDirectoryW(toWidePath(d).c_str(), security.attributes())) {
    DWORD e = ::GetLastError();
    // Someone else may have made it between the look above and this call; that counts as success.
    if (e != ERROR_ALREADY_EXISTS) return pathError("mkdir", d, e);
  }
  return std::nullopt;
}

// The data goes to a new file in the target's own directory, which is then renamed over the
// target. Being on the same volume, the rename needs no copying, so a reader finds either the old
// content or the whole new one. With Durability::powerLoss the data is also forced to disk before
// the rename.
MaybeError writeFileAtomic(std::string_view path, std::string_view data, Durability durability) {
  const bool flush = durability == Durability::powerLoss;
  std::string target(path);
  std::string dir = dirName(target);
  windows::OwnerOnly security({.directory = false});
  if (security.attributes() == nullptr) return pathError("open", target, security.error());
  // The temporary name starts with a dot and ends in ".tmp" so that no reader that looks for
  // "*.json" ever picks up a half-written file.
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  // One generator per thread, seeded on first use, so concurrent writers need no lock. The names
  // need not be unpredictable, because CREATE_NEW refuses any that is taken.
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp;
  Handle h;
  for (int attempt = 0; attempt < 100 && !h.valid(); ++attempt) {
    std::string random(6, 'x');
    // sizeof counts the ending null, so 63 - 1 = 62 letters remain and the index runs from 0 to
    // 61.
    for (auto& c : random) c = kLetters[rng() % (sizeof kLetters - 1)];
    tmp = joinPath(dir, "." + baseOf(target) + "." + random + ".tmp");
    // CREATE_NEW makes sure the file is a new one with the owner-only list, and a sharing mode of
    // 0 keeps others from opening it while it is incomplete.
    h.reset(::CreateFileW(toWidePath(tmp).c_str(), GENERIC_WRITE, 0, security.attributes(),
                          CREATE_NEW, FILE_ATTRIBUTE_NORMAL | (flush ? FILE_FLAG_WRITE_THROUGH : 0),
                          nullptr));
    // Only a name that is taken earns another try, up to 100 in all; a missing directory or denied
    // access would fail the same way again.
    if (!h.valid() && ::GetLastError() != ERROR_FILE_EXISTS) {
      return pathError("open a temporary file for", target, ::GetLastError());
    }
  }
  if (!h.valid()) return pathError("open a temporary file for", target, ::GetLastError());
  const std::wstring wtmp = toWidePath(tmp);
  // The file was opened without delete sharing, so the handle must be closed before the deletion
  // can work. The error code arrives as an argument and so survives both calls.
  auto failWith = [&](std::string_view op, DWORD e) {
    h.reset();
    ::DeleteFileW(wtmp.c_str());
    return pathError(op, target, e);
  };
  if (DWORD e = writeAll(h.get(), data)) return failWith("write", e);
  // Flushed before the rename; in the other order a power loss could leave the target's name on
  // data that had not reached the disk.
  if (flush && !::FlushFileBuffers(h.get())) return failWith("sync", ::GetLastError());
  // Closed first, since a handle without delete sharing would block the rename.
  h.reset();
  // Zero is NO_ERROR, so the body runs only on failure. The temporary file is then removed and the
  // old target stays as it was.
  if (DWORD e = windows::moveFileRetrying(
          wtmp, toWidePath(target),
          MOVEFILE_REPLACE_EXISTING | (flush ? MOVEFILE_WRITE_THROUGH : 0))) {
    ::DeleteFileW(wtmp.c_str());
    return pathError("rename", target, e);
  }
  return std::nullopt;
}

MaybeError removeFile(std::string_view path) {
  // A missing file is an error here, and it is left to the caller whether that matters.
  if (!::DeleteFileW(toWidePath(path).c_str())) return pathError("remove", path, ::GetLastError());
  return std::nullopt;
}

// The open handle carries the lock: closing it lets the lock go, so the destructor releases
// without deleting the file.
struct FileLock::State {
  std::string path;
  Handle h;
};

// These members are defined here, where State is complete, because destroying a unique_ptr needs
// the full type.
FileLock::FileLock(std::unique_ptr<State> state) : state_(std::move(state)) {}
FileLock::FileLock(FileLock&&) noexcept = default;
FileLock& FileLock::operator=(FileLock&&) noexcept = default;
FileLock::~FileLock() = default;

void FileLock::releaseAndRemove() {
  // Does nothing for a lock that was moved from (no state) or already released (no valid handle),
  // so a second call is harmless.
  if (!state_ || !state_->h.valid()) return;
  // Closed first: a file deleted while open stays behind as "delete pending" until the last
  // handle goes, and opening it then fails. Whoever takes the lock in between finds the work it
  // guarded already gone.
  state_->h.reset();
  (void)::DeleteFileW(toWidePath(state_->path).c_str());
}

// Has three outcomes: a FileLock when the lock was taken, an empty optional when another holder
// has it, and an error for everything else. It does not wait.
Result<std::optional<FileLock>> tryLockFile(std::string_view path) {
  if (isLink(path)) return base::fail(Error("lock " + std::string(path) + ": is a symbolic link"));
  windows::OwnerOnly security({.directory = false});
  if (security.attributes() == nullptr)
    return base::fail(pathError("lock", path, security.error()));
  auto state = std::make_unique<FileLock::State>();
  state->path = std::string(path);
  // Shared in every way: the lock is the byte-range lock below, not the sharing mode, so that a
  // holder's file can still be opened to find it held. The security attributes leave the handle
  // uninherited.
  state->h = Handle(::CreateFileW(toWidePath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  security.attributes(), OPEN_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!state->h.valid()) return base::fail(pathError("lock", path, ::GetLastError()));
  // The zeroed structure means offset 0, and the range is one byte long. Windows allows a lock
  // beyond the end of a file, so an empty lock file will do.
  OVERLAPPED at{};
  if (!::LockFileEx(state->h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                    &at)) {
    const DWORD e = ::GetLastError();
    // Both codes mean that the range is held elsewhere. Returning destroys state, which closes the
    // handle just opened and leaves the file in place for its holder.
    if (e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING) return std::optional<FileLock>();
    return base::fail(pathError("lock", path, e));
  }
  return std::optional<FileLock>(FileLock(std::move(state)));
}

struct LogAppender::State {
  std::string path;
  // Held without delete sharing, so that the directory judged cannot be renamed or removed
  // while the log is written in it.
  Handle dir;
  // Invalid after a rotation that moved the old log aside but could not open a new one; append
  // then refuses and isOpen tells.
  Handle file;
};

namespace {

constexpr char kLogFix[] = "remove it, or choose another log file";

Error logRefused(const std::string& path, const std::string& why) {
  return Error::withCause(path + ": " + why + "; fix: " + kLogFix, errUntrusted());
}

// The log at path opened for appending: an existing file only when it is a regular file of a
// trusted owner with no other name; a missing one (and always with create) created exclusively,
// owner-only. No link is followed at the name: a reparse point is opened as itself and refused.
Result<Handle> openLog(const std::string& path, bool create) {
  const std::wstring wp = toWidePath(path);
  // Shared in every way: `logs` reads the file while it is written, and the rename of a
  // rotation needs delete sharing from this handle.
  constexpr DWORD kShare = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  // Append access without general write access makes the system put each write at the current end
  // of the file, whatever the file pointer says. The other two rights are needed for the attribute
  // and owner checks below.
  constexpr DWORD kAccess = FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | READ_CONTROL;
  windows::OwnerOnly security({.directory = false});
  if (security.attributes() == nullptr)
    return base::fail(pathError("open", path, security.error()));
  Handle h;
  // The file can appear or vanish between the two opens. If the first finds none and CREATE_NEW
  // then finds one, the next round opens it as an existing file. Three such rounds without a
  // handle end in a refusal.
  for (int round = 0; round < 3 && !h.valid(); ++round) {
    if (!create) {
      h.reset(::CreateFileW(wp.c_str(), kAccess, kShare, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
      if (h.valid()) break;
      const DWORD e = ::GetLastError();
      // Opening a directory this way is reported as denied access, so the attributes are asked to
      // give the better reason.
      if (e == ERROR_ACCESS_DENIED && isDirectory(path)) {
        return base::fail(logRefused(path, "not a regular file"));
      }
      if (e != ERROR_FILE_NOT_FOUND) return base::fail(pathError("open", path, e));
    }
    h.reset(::CreateFileW(wp.c_str(), kAccess, kShare, security.attributes(), CREATE_NEW,
                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (h.valid()) break;
    const DWORD e = ::GetLastError();
    if (e != ERROR_FILE_EXISTS && e != ERROR_ALREADY_EXISTS) {
      return base::fail(pathError("open", path, e));
    }
    // Right after a rotation the name should be free. A file found there was not made by this
    // appender, so it is refused at once instead of being opened in another round.
    if (create) return base::fail(logRefused(path, "made by someone else as the log moved aside"));
  }
  if (!h.valid()) return base::fail(logRefused(path, "keeps changing while it is opened"));
  BY_HANDLE_FILE_INFORMATION info{};
  // From here on the handle is examined, whichever open produced it, so a change of the name no
  // longer affects the verdict.
  if (::GetFileType(h.get()) != FILE_TYPE_DISK || !::GetFileInformationByHandle(h.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return base::fail(logRefused(path, "not a regular file"));
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return base::fail(logRefused(path, "is a symbolic link"));
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = ::GetSecurityInfo(h.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                               nullptr, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return base::fail(pathError("check", path, rc));
  std::unique_ptr<void, decltype(&::LocalFree)> hold(sd, &::LocalFree);
  if (!windows::isTrustedOwner(owner)) {
    const std::string me =
        windows::sidName(const_cast<unsigned char*>(windows::currentUserSid().data()));
    return base::fail(logRefused(path, "owned by " + windows::sidName(owner) +
                                           ", not by this user (" + me +
                                           ") or the Administrators"));
  }
  // Another name would be another file that the log writes onto the end of.
  if (info.nNumberOfLinks != 1) return base::fail(logRefused(path, "has other names (hard links)"));
  return h;
}

}  // namespace

// Defined where State is complete, as for FileLock. A moved-from appender has no state, and
// append, isOpen and rotate must not be called on it.
LogAppender::LogAppender(std::unique_ptr<State> state) : state_(std::move(state)) {}
LogAppender::LogAppender(LogAppender&&) noexcept = default;
LogAppender& LogAppender::operator=(LogAppender&&) noexcept = default;
LogAppender::~LogAppender() = default;

// The directory is opened and held first, then judged through that handle, and only then is the
// log opened in it. In another order the directory could be exchanged between the verdict and the
// open.
Result<LogAppender> LogAppender::open(std::string_view path) {
  auto state = std::make_unique<State>();
  state->path = std::string(path);
  const std::string name = baseOf(path);
  // "logs\" has an empty last part, and "." and ".." name directories; none of them can be a log
  // file.
  if (name.empty() || name == "." || name == "..") {
    return base::fail(logRefused(state->path, "names no file"));
  }
  const std::string dir = dirName(path);
  // Read sharing and write sharing only: entries inside may still be made, renamed and removed,
  // the directory itself cannot be renamed or removed.
  state->dir.reset(::CreateFileW(toWidePath(dir).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!state->dir.valid()) return base::fail(pathError("open", dir, ::GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  // The directory was opened through any link, so this and the access check concern the directory
  // really reached.
  if (!::GetFileInformationByHandle(state->dir.get(), &info)) {
    return base::fail(pathError("check", dir, ::GetLastError()));
  }
  // Backup semantics permit opening a directory but do not demand one, so a plain file gets this
  // far.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return base::fail(pathError("open", dir, ERROR_DIRECTORY));
  }
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = ::GetSecurityInfo(state->dir.get(), SE_FILE_OBJECT,
                               OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                               nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return base::fail(pathError("check", dir, rc));
  std::unique_ptr<void, decltype(&::LocalFree)> hold(sd, &::LocalFree);
  if (auto err = judge(dir, owner, dacl)) return base::fail(*err);
  auto file = openLog(state->path, false);
  if (!file) return base::fail(file.error());
  state->file = std::move(*file);
  return LogAppender(std::move(state));
}

// Returns the size of the whole file after the write, not the number of bytes added: 20 bytes
// appended to a file of 100 give 120. When a write fails, pieces written before it stay in the
// log.
Result<std::uint64_t> LogAppender::append(std::string_view data) {
  const std::string& p = state_->path;
  if (!state_->file.valid()) return base::fail(Error("write " + p + ": no file open"));
  if (DWORD e = writeAll(state_->file.get(), data)) return base::fail(pathError("write", p, e));
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(state_->file.get(), &size)) {
    return base::fail(pathError("stat", p, ::GetLastError()));
  }
  return static_cast<std::uint64_t>(size.QuadPart);
}

bool LogAppender::isOpen() const {
  return state_->file.valid();
}

MaybeError LogAppender::rotate(std::string_view suffix) {
  const std::string& p = state_->path;
  const std::string older = p + std::string(suffix);
  // Renamed while still open, which the handle's delete sharing allows. If it fails, the current
  // file remains open and appending can go on. With the suffix ".1", app.log becomes app.log.1 and
  // replaces an earlier one.
  if (DWORD e =
          windows::moveFileRetrying(toWidePath(p), toWidePath(older), MOVEFILE_REPLACE_EXISTING)) {
    return pathError("rename", p + " to " + older, e);
  }
  // The handle follows the file to its new name, so keeping it would send later lines into the
  // older log.
  state_->file.reset();
  auto file = openLog(p, true);
  // The appender is left without a file here, while the old log keeps its new name.
  if (!file) return file.error();
  state_->file = std::move(*file);
  return std::nullopt;
}

// An existing target is replaced. Unlike writeFileAtomic with powerLoss, this does not ask for the
// move to be on disk before it returns.
MaybeError renameReplacing(std::string_view from, std::string_view to) {
  if (DWORD e =
          windows::moveFileRetrying(toWidePath(from), toWidePath(to), MOVEFILE_REPLACE_EXISTING)) {
    return pathError("rename", std::string(from) + " to " + std::string(to), e);
  }
  return std::nullopt;
}

std::optional<std::string> nameProblem(std::string_view name) {
  // The bound is <= so that an empty last element is examined too: "a/" yields "a" and then "",
  // and an empty name yields one empty element. For "a/b" start goes 0, 2, 4 and the loop ends, as
  // 4 is past the size of 3. The first problem found is returned.
  for (std::size_t start = 0; start <= name.size();) {
    std::size_t end = name.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view element = name.substr(start, end - start);
    if (auto why = windowsNameProblem(element); !why.empty()) {
      return base::quote(base::excerpt(element, 100)) + " " + std::string(why);
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::string fileNameKey(std::string_view name) {
  // The key is for comparing names, not for showing or opening them: "Logs/a.txt" and "logs\A.TXT"
  // both become "LOGS\A.TXT".
  std::wstring wide = windows::toWide(name);
  std::replace(wide.begin(), wide.end(), L'/', L'\\');
  // The system's own upper-case mapping, the one its file systems compare names by.
  if (!wide.empty()) ::CharUpperBuffW(wide.data(), static_cast<DWORD>(wide.size()));
  return windows::fromWide(wide);
}

Result<std::vector<DirEntry>> listDir(std::string_view dir) {
  std::wstring pattern = toWidePath(joinPath(dir, "*"));
  WIN32_FIND_DATAW fd{};
  HANDLE find = ::FindFirstFileW(pattern.c_str(), &fd);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD e = ::GetLastError();
    // A directory that does not exist is reported with a different code and stays an error.
    if (e == ERROR_FILE_NOT_FOUND) return std::vector<DirEntry>{};  // an empty directory
    return base::fail(pathError("open", dir, e));
  }
  std::vector<DirEntry> out;
  // The first entry arrives with the opening call, so the body runs before FindNextFileW is asked.
  // The continue below jumps to that condition and so still moves on.
  do {
    std::string name = windows::fromWide(fd.cFileName);
    if (name == "." || name == "..") continue;
    // A link to a directory carries the directory attribute as well and is listed as one.
    out.push_back({std::move(name), (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
  } while (::FindNextFileW(find, &fd));
  ::FindClose(find);
  // Sorted by the bytes of the UTF-8 names, so the result does not depend on the file system's own
  // order; "B" comes before "a".
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

}  // namespace vorna::platform
