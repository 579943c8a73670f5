// What the Windows implementations share: text conversion between UTF-8 and the system's UTF-16,
// error texts from system error codes, and an owned handle. Internal to platform/windows.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorna::platform::windows {

// UTF-8 to UTF-16 and back. Invalid input becomes U+FFFD instead of failing.
std::wstring toWide(std::string_view s);
std::string fromWide(std::wstring_view s);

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
