// clang-format off
#include <windows.h>  // first: the headers below need its types
// clang-format on
#include <fcntl.h>
#include <io.h>
#include <sddl.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/strings.h"
#include "platform/path_common.h"
#include "platform/platform.h"
#include "platform/windows/security.h"
#include "platform/windows/win_util.h"
#include "platform/windows_names.h"

namespace vorna::platform {

using base::Error;
using base::Result;
using windows::fromWide;
using windows::Handle;
using windows::toWide;
using windows::winError;

std::string getEnv(std::string_view name) {
  std::wstring wname = toWide(name);
  DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return {};
  std::wstring buf(n, L'\0');
  n = ::GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  buf.resize(n);
  return fromWide(buf);
}

bool hasEnv(std::string_view name) {
  std::wstring wname = toWide(name);
  wchar_t probe[1];
  ::SetLastError(ERROR_SUCCESS);
  DWORD n = ::GetEnvironmentVariableW(wname.c_str(), probe, 1);
  return n > 0 || ::GetLastError() != ERROR_ENVVAR_NOT_FOUND;
}

// The C runtime keeps a copy of the environment of its own; both are changed, so that getenv
// and the system's calls (and the programs started) agree.
bool setEnv(std::string_view name, std::string_view value) {
  if (name.empty() || name.find('=') != std::string_view::npos) return false;
  std::wstring wname = toWide(name);
  std::wstring wvalue = toWide(value);
  if (!::SetEnvironmentVariableW(wname.c_str(), wvalue.c_str())) return false;
  // The runtime takes an empty value as removal; the system's copy keeps the empty variable.
  if (!value.empty()) ::_wputenv_s(wname.c_str(), wvalue.c_str());
  return true;
}

bool unsetEnv(std::string_view name) {
  if (name.empty() || name.find('=') != std::string_view::npos) return false;
  std::wstring wname = toWide(name);
  ::_wputenv_s(wname.c_str(), L"");
  return ::SetEnvironmentVariableW(wname.c_str(), nullptr) != 0 ||
         ::GetLastError() == ERROR_ENVVAR_NOT_FOUND;
}

Result<std::string> hostName() {
  DWORD n = 0;
  ::GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &n);
  std::wstring buf(n, L'\0');
  if (n == 0 || !::GetComputerNameExW(ComputerNamePhysicalDnsHostname, buf.data(), &n)) {
    return base::fail(winError("hostname", ::GetLastError()));
  }
  buf.resize(n);
  return fromWide(buf);
}

Result<std::string> userName() {
  const auto& sid = windows::currentUserSid();
  if (sid.empty()) return base::fail("user: the account of this process cannot be read");
  return windows::sidName(const_cast<unsigned char*>(sid.data()));
}

std::string userTag() {
  // The user's security identifier in its text form, "S-1-5-21-…".
  std::string tag = "unknown";
  const auto& sid = windows::currentUserSid();
  wchar_t* text = nullptr;
  if (!sid.empty() && ::ConvertSidToStringSidW(const_cast<unsigned char*>(sid.data()), &text)) {
    tag = fromWide(text);
    ::LocalFree(text);
  }
  return tag;
}

Result<std::string> homeDir() {
  std::string home = getEnv("USERPROFILE");
  if (!home.empty()) return home;
  return base::fail("%userprofile% is not defined");
}

Result<std::string> userCacheDir() {
  std::string dir = getEnv("LocalAppData");
  if (!dir.empty()) return dir;
  return base::fail("%LocalAppData% is not defined");
}

std::string tempDir() {
  wchar_t buf[MAX_PATH + 2];
  DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
  std::string dir = n > 0 ? fromWide(std::wstring_view(buf, n)) : std::string("C:\\Windows\\Temp");
  if (dir.size() > 3 && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  return dir;
}

Result<std::string> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  while (true) {
    DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return base::fail(winError("executable path", ::GetLastError()));
    if (n < buf.size()) {
      buf.resize(n);
      return fromWide(buf);
    }
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> currentDir() {
  DWORD n = ::GetCurrentDirectoryW(0, nullptr);
  std::wstring buf(n, L'\0');
  n = ::GetCurrentDirectoryW(n, buf.data());
  if (n == 0) return base::fail(winError("getwd", ::GetLastError()));
  buf.resize(n);
  return fromWide(buf);
}

namespace {

std::vector<std::string> splitList(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t end = s.find(sep, start);
    if (end == std::string_view::npos) end = s.size();
    out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool isSeparator(char c) {
  return c == '\\' || c == '/';
}

bool isFile(const std::string& path) {
  DWORD attrs = ::GetFileAttributesW(windows::toWidePath(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The executable extensions, lower case, from PATHEXT or the system's default list.
std::vector<std::string> executableExtensions() {
  std::string list = getEnv("PATHEXT");
  if (list.empty()) list = ".com;.exe;.bat;.cmd";
  std::vector<std::string> out;
  for (auto& ext : splitList(list, ';')) {
    std::string e = base::asciiLower(base::trimSpace(ext));
    if (e.empty()) continue;
    if (e[0] != '.') e.insert(e.begin(), '.');
    out.push_back(e);
  }
  return out;
}

// path itself when it ends in an executable extension and exists, otherwise path with the first
// extension that makes an existing file.
std::optional<std::string> findExecutable(const std::string& path,
                                          const std::vector<std::string>& exts) {
  std::string lower = base::asciiLower(path);
  for (const auto& e : exts) {
    if (lower.ends_with(e) && isFile(path)) return path;
  }
  for (const auto& e : exts) {
    if (isFile(path + e)) return path + e;
  }
  return std::nullopt;
}

// The volume at the start of p: "C:", or "\\\\server\\share" for a network path; empty when none.
std::size_t volumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return 2;
  }
  if (p.size() >= 5 && isSeparator(p[0]) && isSeparator(p[1]) && !isSeparator(p[2]) &&
      p[2] != '.') {
    std::size_t server = p.find_first_of("\\/", 2);
    if (server == std::string_view::npos || server + 1 >= p.size() || isSeparator(p[server + 1])) {
      return 0;
    }
    std::size_t share = p.find_first_of("\\/", server + 1);
    return share == std::string_view::npos ? p.size() : share;
  }
  return 0;
}

}  // namespace

Result<std::string> lookPath(std::string_view name) {
  std::string n(name);
  if (n.empty()) return base::fail("exec: no command");
  const auto exts = executableExtensions();
  if (hasDirectoryPart(n)) {
    if (auto found = findExecutable(n, exts)) return *found;
    return base::fail("exec: " + n + ": not an executable file");
  }
  for (auto& entry : splitList(getEnv("PATH"), ';')) {
    std::string dir(base::trimSpace(entry));
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"')
      dir = dir.substr(1, dir.size() - 2);
    // An empty entry, "." or a relative directory would mean the current directory, which is
    // never searched.
    if (dir.empty() || !isAbsolutePath(dir)) continue;
    if (auto found = findExecutable(joinPath(dir, n), exts)) return *found;
  }
  return base::fail("exec: \"" + n + "\": executable file not found in %PATH%");
}

Result<std::string> resolveProgram(std::string_view program, std::string_view dir) {
  std::string p(program);
  if (hasDirectoryPart(p) && !isAbsolutePath(p) && !dir.empty()) p = joinPath(dir, p);
  auto found = lookPath(p);
  if (!found) return found;
  return absPath(*found);
}

std::vector<std::string> programArguments(int, char**) {
  auto wargs = windows::splitCommandLine(::GetCommandLineW());
  std::vector<std::string> out;
  for (std::size_t i = 1; i < wargs.size(); ++i) out.push_back(fromWide(wargs[i]));
  return out;
}

void useBinaryStdio() {
  for (FILE* f : {stdin, stdout, stderr}) ::_setmode(::_fileno(f), _O_BINARY);
}

bool isCharDevice(int fd) {
  DWORD which = fd == 0 ? STD_INPUT_HANDLE : fd == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
  if (fd < 0 || fd > 2) return false;
  HANDLE h = ::GetStdHandle(which);
  return h != nullptr && h != INVALID_HANDLE_VALUE && ::GetFileType(h) == FILE_TYPE_CHAR;
}

bool keepFromChildren(std::intptr_t socket) {
  return ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0) != 0;
}

bool isWindowsService() {
  // A service is started by the service control manager's process, and only services are: a
  // program a service starts has the service as its parent. The session is no sign: Windows runs
  // services in session 0, Wine in the session of everything else.
  Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap.valid()) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD parent = 0;
  const DWORD self = ::GetCurrentProcessId();
  for (BOOL ok = ::Process32FirstW(snap.get(), &entry); ok;
       ok = ::Process32NextW(snap.get(), &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  if (parent == 0) return false;
  entry.dwSize = sizeof entry;
  for (BOOL ok = ::Process32FirstW(snap.get(), &entry); ok;
       ok = ::Process32NextW(snap.get(), &entry)) {
    if (entry.th32ProcessID == parent) {
      return base::asciiLower(fromWide(entry.szExeFile)) == "services.exe";
    }
  }
  return false;
}

bool onWindows() {
  return true;
}

std::string defaultWorkdir(std::string_view stateDir) {
  return joinPath(stateDir, "work");
}

std::string systemConfigRoot() {
  return "C:\\ProgramData";
}

std::string systemPathForm(std::string_view path) {
  // The ordinary form holds MAX_PATH characters, a directory twelve fewer (room for an 8.3
  // name). Shorter paths keep it, so that what they show in messages does not change.
  constexpr std::size_t kOrdinaryLimit = MAX_PATH - 12;
  if (path.size() < kOrdinaryLimit || !isAbsolutePath(path)) return std::string(path);
  return windowsLongPath(path);
}

std::string cleanPath(std::string_view p) {
  const std::size_t volLen = volumeLength(p);
  std::string vol(p.substr(0, volLen));
  for (auto& c : vol) {
    if (c == '/') c = '\\';
  }
  std::string_view rest = p.substr(volLen);
  if (rest.empty() && volLen > 2) return vol;  // "\\\\server\\share"
  const bool rooted = !rest.empty() && isSeparator(rest[0]);
  std::string out = vol + (rooted ? "\\" : "") + cleanElements(rest, "\\/", '\\', rooted);
  if (out.empty() || out == vol) out += '.';
  return out;
}

bool isAbsolutePath(std::string_view p) {
  std::size_t vol = volumeLength(p);
  if (vol > 2) return true;  // a network path
  return vol == 2 && p.size() > 2 && isSeparator(p[2]);
}

bool hasDirectoryPart(std::string_view p) {
  return p.find_first_of("\\/:") != std::string_view::npos;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? "" : cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string s(a);
  // "C:" joined with "x" stays relative to that drive's current directory: "C:x".
  if (!(volumeLength(a) == 2 && a.size() == 2)) s += '\\';
  s += b;
  return cleanPath(s);
}

std::string dirName(std::string_view p) {
  const std::size_t volLen = volumeLength(p);
  auto sep = p.find_last_of("\\/");
  if (sep == std::string_view::npos || sep < volLen)
    return volLen > 0 ? cleanPath(p.substr(0, volLen)) : ".";
  if (sep == volLen) return std::string(p.substr(0, volLen)) + "\\";
  return std::string(p.substr(0, sep));
}

Result<std::string> absPath(std::string_view p) {
  std::wstring wp = toWide(p.empty() ? std::string_view(".") : p);
  DWORD n = ::GetFullPathNameW(wp.c_str(), 0, nullptr, nullptr);
  if (n == 0) return base::fail(winError("abs " + std::string(p), ::GetLastError()));
  std::wstring buf(n, L'\0');
  n = ::GetFullPathNameW(wp.c_str(), n, buf.data(), nullptr);
  if (n == 0) return base::fail(winError("abs " + std::string(p), ::GetLastError()));
  buf.resize(n);
  return cleanPath(fromWide(buf));
}

}  // namespace vorna::platform
