// What the Windows implementations share: text conversion between UTF-8 and the system's UTF-16,
// error texts from system error codes, and an owned handle. Internal to platform/windows.
#pragma once

#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorna::platform::windows {

// UTF-8 to UTF-16 and back. Invalid input becomes U+FFFD instead of failing.
std::wstring toWide(std::string_view s);
std::string fromWide(std::wstring_view s);

// A UTF-8 path for the system's file calls: UTF-16, and an absolute path too long for the
// ordinary form in its long form, so that it works past 260 characters.
std::wstring toWidePath(std::string_view path);

// How long a rename keeps trying while another program holds one of its files. Virus scanners
// and indexers open a file just written for a moment, and a rename fails at once meanwhile; a
// few seconds outlast them, and keep a file that stays held from stalling the caller for long.
inline constexpr std::chrono::milliseconds kRenameRetryBound{5000};

struct RenameRetry {
  std::chrono::milliseconds bound = kRenameRetryBound;
  // Told of each failed attempt that will be tried again, with its error code.
  std::function<void(DWORD)> onFailedAttempt;
};

// MoveFileExW(from, to, flags), tried again after short, growing pauses while it fails with a
// sharing, lock or access error, until retry.bound has passed. ERROR_SUCCESS, or the last error.
DWORD moveFileRetrying(const std::wstring& from, const std::wstring& to, DWORD flags,
                       const RenameRetry& retry = {});

// A command line split into its arguments by the system's rules (CommandLineToArgvW); empty
// when it cannot be split.
std::vector<std::wstring> splitCommandLine(const std::wstring& line);

// The system's text for an error code, without the trailing period and line break.
std::string errorText(DWORD code);

// "context: <text of code>". A missing file or directory keeps platform::errNotFound() as its
// cause, so callers can tell it from other failures with isNotFound.
base::Error winError(std::string_view context, DWORD code);

// An owned kernel handle; both the null handle and INVALID_HANDLE_VALUE count as none.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace vorna::platform::windows
