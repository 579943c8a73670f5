/*
 * Turns Windows calls and the buffers they fill into owned strings, vectors and error values. Text
 * crosses between UTF-8 and UTF-16 in toWide and fromWide, which ask for the size with one call
 * and fill the result with a second. A system error code becomes text in errorText, and winError
 * builds on that. No state is kept between calls.
 */
#include "platform/windows/win_util.h"

#include <shellapi.h>

#include <algorithm>
#include <thread>

#include "platform/fs.h"
#include "platform/path_common.h"

namespace vorna::platform::windows {

std::wstring toWide(std::string_view s) {
  if (s.empty()) return {};
  // The length is passed explicitly, so s needs no terminating null and n counts none. A length of
  // zero makes the call fail, hence the early return.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string fromWide(std::wstring_view s) {
  if (s.empty()) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0,
                                nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

std::wstring toWidePath(std::string_view path) {
  return toWide(systemPathForm(path));
}

DWORD moveFileRetrying(const std::wstring& from, const std::wstring& to, DWORD flags,
                       const RenameRetry& retry) {
  using namespace std::chrono_literals;
  constexpr auto kFirstPause = 10ms;
  constexpr auto kLongestPause = 500ms;
  const auto deadline = std::chrono::steady_clock::now() + retry.bound;
  auto pause = std::chrono::milliseconds(kFirstPause);
  while (true) {
    if (::MoveFileExW(from.c_str(), to.c_str(), flags)) return ERROR_SUCCESS;
    // Read at once, before another system call can overwrite it.
    const DWORD err = ::GetLastError();
    const bool held =
        err == ERROR_SHARING_VIOLATION || err == ERROR_ACCESS_DENIED || err == ERROR_LOCK_VIOLATION;
    const auto now = std::chrono::steady_clock::now();
    // The deadline is checked after the attempt, so even a bound of zero gives one try.
    if (!held || now >= deadline) return err;
    if (retry.onFailedAttempt) retry.onFailedAttempt(err);
    // Pauses double from 10 ms to 320 ms, then stay at 500 ms. The last is cut to the time left
    // and rounded up, so the next attempt falls at or past the deadline and its failure ends the
    // loop.
    std::this_thread::sleep_for(
        std::min(pause, std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
    pause = std::min(pause * 2, std::chrono::milliseconds(kLongestPause));
  }
}

std::vector<std::wstring> splitCommandLine(const std::wstring& line) {
  std::vector<std::wstring> out;
  int n = 0;
  wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &n);
  if (argv == nullptr) return out;
  // The array and its strings share one block, so each is copied before the single LocalFree.
  for (int i = 0; i < n; ++i) out.emplace_back(argv[i]);
  ::LocalFree(argv);
  return out;
}

std::string errorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<LPWSTR>(&buf),
      0, nullptr);
  // English text may not be installed; language 0 lets the system pick one that is.
  if (n == 0) {
    n = ::FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
  }
  std::string text;
  if (n > 0 && buf != nullptr) text = fromWide(std::wstring_view(buf, n));
  if (buf != nullptr) ::LocalFree(buf);
  while (!text.empty() &&
         (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
    text.pop_back();
  }
  if (text.empty()) text = "system error " + std::to_string(code);
  return text;
}

base::Error winError(std::string_view context, DWORD code) {
  std::string msg = std::string(context) + ": " + errorText(code);
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) {
    return base::Error::withCause(std::move(msg), errNotFound());
  }
  return base::Error(std::move(msg));
}

}  // namespace vorna::platform::windows
