// What Windows makes of path text, as pure functions so that every system can check them: the
// long form of an absolute path, and the names that Windows cannot hold as plain files.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vorna::platform {

// The form of an absolute path that Windows file calls take at any length: a drive path
// "C:\a\b" becomes "\\?\C:\a\b", a network path "\\server\share\a" "\\?\UNC\server\share\a".
// That prefix turns off the system's own path processing, so separators become backslashes and
// empty, "." and ".." elements are resolved here first (".." stops at the root). A path already
// in a verbatim form ("\\?\", "\\.\"), a relative one, and one rooted on no drive are returned
// as they are.
template <class Char>
std::basic_string<Char> windowsLongPath(std::basic_string_view<Char> path) {
  using String = std::basic_string<Char>;
  using View = std::basic_string_view<Char>;
  auto isSep = [](Char c) { return c == Char('\\') || c == Char('/'); };
  auto text = [](std::string_view ascii) { return String(ascii.begin(), ascii.end()); };
  auto isLetter = [](Char c) {
    return (c >= Char('a') && c <= Char('z')) || (c >= Char('A') && c <= Char('Z'));
  };
  if (path.size() >= 4 && isSep(path[0]) && isSep(path[1]) &&
      (path[2] == Char('?') || path[2] == Char('.')) && isSep(path[3])) {
    return String(path);
  }
  String out;
  std::size_t rest = 0;
  if (path.size() >= 3 && isLetter(path[0]) && path[1] == Char(':') && isSep(path[2])) {
    out = text("\\\\?\\") + String(path.substr(0, 2));
    rest = 2;
  } else if (path.size() > 2 && isSep(path[0]) && isSep(path[1]) && !isSep(path[2])) {
    // The server and the share name the volume; without a share it is no path to a file.
    std::size_t server = 2;
    while (server < path.size() && !isSep(path[server])) ++server;
    std::size_t share = server + 1;
    while (share < path.size() && !isSep(path[share])) ++share;
    if (server + 1 >= share || share > path.size()) return String(path);
    out = text("\\\\?\\UNC\\") + String(path.substr(2, server - 2)) + Char('\\') +
          String(path.substr(server + 1, share - server - 1));
    rest = share;
  } else {
    return String(path);
  }
  std::vector<View> parts;
  for (std::size_t i = rest; i < path.size();) {
    while (i < path.size() && isSep(path[i])) ++i;
    std::size_t end = i;
    while (end < path.size() && !isSep(path[end])) ++end;
    const View part = path.substr(i, end - i);
    i = end;
    if (part.empty() || part == text(".")) continue;
    if (part == text("..")) {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return out + Char('\\');
  for (const View part : parts) {
    out += Char('\\');
    out += part;
  }
  return out;
}

// Why Windows cannot hold name (one path element, UTF-8) as a plain file of that name, or empty
// when it can: a device name (CON, PRN, AUX, NUL, COM0-COM9, LPT0-LPT9 and COM or LPT with a
// superscript 1, 2 or 3, in any case, also before an extension or trailing spaces: "nul.txt"
// opens the null device), a colon (it names an alternate data stream of another file), or a
// trailing dot or space (dropped by the system, so "a." and "a" would be one file).
inline std::string_view windowsNameProblem(std::string_view name) {
  // The elements "." and ".." name directories already there, not a file to make.
  if (name.empty() || name == "." || name == "..") return {};
  if (name.find(':') != std::string_view::npos) {
    return "holds a colon, which names an alternate data stream on Windows";
  }
  if (name.back() == '.' || name.back() == ' ') {
    return "ends in a dot or a space, which Windows drops from names";
  }
  std::string_view stem = name.substr(0, name.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  std::string upper(stem);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  static constexpr std::array<std::string_view, 4> kDevices = {"CON", "PRN", "AUX", "NUL"};
  bool device = false;
  for (const auto d : kDevices) device = device || upper == d;
  if (upper.starts_with("COM") || upper.starts_with("LPT")) {
    const std::string_view digit = std::string_view(upper).substr(3);
    device = (digit.size() == 1 && digit[0] >= '0' && digit[0] <= '9') || digit == "\xC2\xB9" ||
             digit == "\xC2\xB2" || digit == "\xC2\xB3";
  }
  if (device) return "is a device name on Windows";
  return {};
}

}  // namespace vorna::platform
