// The Application event log: a source is a registry key naming the file whose message table holds
// the texts; events are written through the event log service.
#include <windows.h>

#include <algorithm>

#include "platform/eventlog.h"
#include "platform/windows/win_util.h"

namespace vorna::platform {

namespace {

using windows::toWide;
using windows::winError;

// Ends in a backslash, so a checked source name can be appended directly to give that source's own
// key.
constexpr wchar_t kApplicationLog[] =
    L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
// Service names are at most 256 characters; a backslash would name another key.
constexpr std::size_t kMaxSource = 256;
// An insertion string may hold 31,839 characters; error texts are cut well before that.
constexpr std::size_t kMaxInsert = 2048;

// An empty name would turn the path into the Application key itself, so register and remove would
// act on the parent of all sources. The length counts UTF-8 bytes: 256 pass, 257 are refused, and
// a name with non-ASCII letters reaches the limit with fewer characters.
base::MaybeError checkSource(std::string_view source) {
  if (source.empty() || source.size() > kMaxSource ||
      source.find_first_of("\\/") != std::string_view::npos) {
    return base::Error("event log: invalid source name");
  }
  return std::nullopt;
}

std::wstring sourceKey(std::string_view source) {
  return kApplicationLog + toWide(source);
}

WORD eventType(EventType type) {
  switch (type) {
    case EventType::Warning:
      return EVENTLOG_WARNING_TYPE;
    case EventType::Error:
      return EVENTLOG_ERROR_TYPE;
    case EventType::Information:
      break;
  }
  return EVENTLOG_INFORMATION_TYPE;
}

}  // namespace

base::MaybeError registerEventSource(std::string_view source, std::string_view messageFile) {
  if (auto err = checkSource(source)) return err;
  const std::string what = "event log: register source " + std::string(source);
  HKEY key = nullptr;
  // Creates the key or opens the one already there, so registering a source again replaces its two
  // values.
  LSTATUS rc = ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, sourceKey(source).c_str(), 0, nullptr,
                                 REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return winError(what, static_cast<DWORD>(rc));
  const std::wstring file = toWide(messageFile);
  // The three bits are 1, 2 and 4, so the value stored is 7.
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  // The size is in bytes and counts the ending null: "C:\other.exe" has 12 characters, so 13 * 2 =
  // 26 bytes are written.
  rc = ::RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ,
                        reinterpret_cast<const BYTE*>(file.c_str()),
                        static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
  // The second value is written only after the first went well, so rc still holds the first
  // failure once the key has been closed.
  if (rc == ERROR_SUCCESS) {
    rc = ::RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD,
                          reinterpret_cast<const BYTE*>(&types), sizeof types);
  }
  ::RegCloseKey(key);
  if (rc != ERROR_SUCCESS) return winError(what, static_cast<DWORD>(rc));
  return std::nullopt;
}

base::MaybeError removeEventSource(std::string_view source) {
  if (auto err = checkSource(source)) return err;
  const LSTATUS rc = ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, sourceKey(source).c_str());
  // A source that is already gone counts as removed, so the call can be repeated.
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
    return winError("event log: remove source " + std::string(source), static_cast<DWORD>(rc));
  }
  return std::nullopt;
}

base::MaybeError writeEvent(std::string_view source, EventType type, std::uint32_t id,
                            const std::vector<std::string>& inserts) {
  if (auto err = checkSource(source)) return err;
  std::vector<std::wstring> wide;
  for (const auto& s : inserts) {
    std::wstring w = toWide(s);
    // Counted in UTF-16 units after conversion; std::min keeps resize from padding a shorter text
    // with nulls.
    w.resize(std::min(w.size(), kMaxInsert));
    wide.push_back(std::move(w));
  }
  // The pointers are collected in a second pass, once wide has stopped growing: a reallocation
  // moves the strings, and a short one keeps its characters inside the object, so an earlier
  // c_str() would dangle.
  std::vector<LPCWSTR> strings;
  for (const auto& w : wide) strings.push_back(w.c_str());
  HANDLE log = ::RegisterEventSourceW(nullptr, toWide(source).c_str());
  if (log == nullptr) return winError("event log: open source", ::GetLastError());
  const BOOL ok =
      ::ReportEventW(log, eventType(type), 0, id, nullptr, static_cast<WORD>(strings.size()), 0,
                     strings.empty() ? nullptr : strings.data(), nullptr);
  // Read before the source is closed, since that call may replace the thread's last error.
  const DWORD err = ok ? NO_ERROR : ::GetLastError();
  ::DeregisterEventSource(log);
  if (!ok) return winError("event log: write event", err);
  return std::nullopt;
}

}  // namespace vorna::platform
