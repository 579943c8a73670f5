// The installer package's custom actions (vorna-msi.dll). Windows Installer runs them deferred,
// as the system account, after it has put the program in place and registered the service.
//
// ConfigureAgent runs the installed program's `msi-setup`, which makes the service's directories
// owner-only and enrolls on a first install. The enroll token reaches it in its environment, not
// on its command line, where any administrator's process list would show it; the package hides
// it from the installer's log. RemoveAgentData deletes the service's data directory, for an
// uninstall asked to purge it.
#include <windows.h>
// clang-format off
#include <msi.h>
#include <msiquery.h>
// clang-format on

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "platform/process.h"
#include "platform/windows/win_util.h"

namespace {

using vorna::platform::windows::fromWide;
using vorna::platform::windows::toWide;

// How long the setup (mostly one enrollment request) may take before it is killed.
constexpr auto kSetupLimit = std::chrono::minutes(2);
// The most of its output that reaches the installer's log.
constexpr std::size_t kMaxOutput = 16 * 1024;

// The deferred action's data, which the package sets from its properties.
std::wstring actionData(MSIHANDLE install) {
  DWORD size = 0;
  wchar_t none[1] = L"";
  if (::MsiGetPropertyW(install, L"CustomActionData", none, &size) != ERROR_MORE_DATA) return {};
  std::wstring value(static_cast<std::size_t>(size) + 1, L'\0');
  size += 1;
  if (::MsiGetPropertyW(install, L"CustomActionData", value.data(), &size) != ERROR_SUCCESS) {
    return {};
  }
  value.resize(size);
  return value;
}

// The first `count` tab-separated fields, and the rest (which may hold tabs) as the last one.
std::vector<std::string> splitFields(const std::wstring& data, std::size_t count) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (out.size() < count) {
    const std::size_t tab = data.find(L'\t', at);
    if (tab == std::wstring::npos) break;
    out.push_back(fromWide(std::wstring_view(data).substr(at, tab - at)));
    at = tab + 1;
  }
  out.push_back(fromWide(std::wstring_view(data).substr(at)));
  return out;
}

// One line in the installer's log (and in its progress text when it shows one). The text is a
// field of its own, so that brackets in it are never read as the installer's formatting.
void logText(MSIHANDLE install, INSTALLMESSAGE kind, const std::string& text) {
  const MSIHANDLE record = ::MsiCreateRecord(1);
  if (record == 0) return;
  ::MsiRecordSetStringW(record, 0, L"vorna-agent: [1]");
  ::MsiRecordSetStringW(record, 1, toWide(text).c_str());
  ::MsiProcessMessage(install, kind, record);
  ::MsiCloseHandle(record);
}

// Removes a directory tree. A link or junction inside is removed itself, never followed. Depth
// first with a list rather than by recursion: a job may have left a tree deeper than this
// thread's stack would take, and the long path form reaches paths past 260 characters.
// ERROR_SUCCESS, or the error of the first entry that could not be removed.
DWORD removeTree(const std::wstring& root) {
  struct Pending {
    std::wstring path;
    bool listed;
  };
  std::vector<Pending> stack{{L"\\\\?\\" + root, false}};
  DWORD first = ERROR_SUCCESS;
  auto note = [&first](BOOL done) {
    if (!done && first == ERROR_SUCCESS) first = ::GetLastError();
  };
  while (!stack.empty()) {
    if (stack.back().listed) {
      note(::RemoveDirectoryW(stack.back().path.c_str()));
      stack.pop_back();
      continue;
    }
    stack.back().listed = true;
    const std::wstring dir = stack.back().path;
    WIN32_FIND_DATAW found;
    const HANDLE search = ::FindFirstFileW((dir + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) continue;
    do {
      const std::wstring name = found.cFileName;
      if (name == L"." || name == L"..") continue;
      const std::wstring path = dir + L"\\" + name;
      const DWORD attrs = found.dwFileAttributes;
      if (attrs & FILE_ATTRIBUTE_READONLY) {
        ::SetFileAttributesW(path.c_str(), attrs & ~DWORD{FILE_ATTRIBUTE_READONLY});
      }
      if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        note(::DeleteFileW(path.c_str()));
      } else if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
        note(::RemoveDirectoryW(path.c_str()));
      } else {
        stack.push_back({path, false});
      }
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
  }
  return first;
}

}  // namespace

// CustomActionData: the installed program, the middleware address, "1" to allow another agent
// on this host name, and the enroll token, separated by tabs (the token last, whatever it holds).
extern "C" __declspec(dllexport) UINT __stdcall ConfigureAgent(MSIHANDLE install) {
  const auto fields = splitFields(actionData(install), 3);
  if (fields.size() != 4 || fields[0].empty()) {
    logText(install, INSTALLMESSAGE_ERROR, "the setup action was given no program to run");
    return ERROR_INSTALL_FAILURE;
  }
  vorna::platform::ProcessSpec spec;
  spec.program = fields[0];
  spec.args = {"msi-setup"};
  // One argument with its option, so that an address starting with a dash stays a value.
  if (!fields[1].empty()) spec.args.push_back("-server=" + fields[1]);
  if (fields[2] == "1") spec.args.push_back("-allow-multi");
  std::vector<std::string> env = vorna::platform::environment();
  vorna::platform::setEnvEntry(env, "VORNA_ENROLL_TOKEN", fields[3]);
  spec.env = std::move(env);
  spec.maxOutputBytes = kMaxOutput;
  const auto ctx = vorna::base::Context::background().withTimeout(kSetupLimit);
  const auto res = vorna::platform::runProcess(ctx, spec);
  if (!res.started) {
    logText(install, INSTALLMESSAGE_ERROR, "could not run " + spec.program + ": " + res.startError);
    return ERROR_INSTALL_FAILURE;
  }
  if (res.killed) {
    if (!res.output.empty()) logText(install, INSTALLMESSAGE_INFO, res.output);
    logText(install, INSTALLMESSAGE_ERROR, "the setup did not end within two minutes; killed");
    return ERROR_INSTALL_FAILURE;
  }
  // A failure's output is in its error message; a success's is only information.
  if (res.success() && !res.output.empty()) logText(install, INSTALLMESSAGE_INFO, res.output);
  if (!res.success()) {
    logText(install, INSTALLMESSAGE_ERROR,
            "the setup failed (exit status " + std::to_string(res.exitCode()) + "): " + res.output);
    return ERROR_INSTALL_FAILURE;
  }
  return ERROR_SUCCESS;
}

// CustomActionData: the service's data directory.
extern "C" __declspec(dllexport) UINT __stdcall RemoveAgentData(MSIHANDLE install) {
  const std::wstring dir = actionData(install);
  if (dir.empty()) return ERROR_SUCCESS;
  if (::GetFileAttributesW(dir.c_str()) == INVALID_FILE_ATTRIBUTES) return ERROR_SUCCESS;
  if (const DWORD err = removeTree(dir); err != ERROR_SUCCESS) {
    // The uninstall itself has succeeded by now; what is left is reported, not rolled back.
    logText(install, INSTALLMESSAGE_WARNING,
            "could not remove all of " + fromWide(dir) + " (error " + std::to_string(err) + ")");
    return ERROR_SUCCESS;
  }
  // The folder above goes too when this was the last agent in it.
  const std::size_t slash = dir.find_last_of(L'\\');
  if (slash != std::wstring::npos && slash > 0) ::RemoveDirectoryW(dir.substr(0, slash).c_str());
  return ERROR_SUCCESS;
}
