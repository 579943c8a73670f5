#include "policy/policy.h"

#include "base/strings.h"
#include "base/utf8.h"

namespace vorna::policy {

namespace {

constexpr std::string_view kEscalation[] = {
    "sudo ", "sudo\t", "pkexec ", "runas ", "Start-Process -Verb RunAs",
};

// The line lower-cased for matching ASCII phrases. Besides ASCII letters only two characters
// lower-case into ASCII: KELVIN SIGN (to "k") and LATIN CAPITAL LETTER I WITH DOT ABOVE (to "i").
// Every other character's lower case is outside ASCII and cannot be part of a phrase, so it is
// kept as it is.
std::string lowerForMatch(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto d = base::decodeRune(s);
    if (d.valid && d.rune == 0x212A) {
      out += 'k';
    } else if (d.valid && d.rune == 0x130) {
      out += 'i';
    } else if (d.rune < 0x80 && d.valid) {
      char c = static_cast<char>(d.rune);
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    } else {
      out.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

bool isSep(char c) {
  return c == '/' || c == '\\';
}

}  // namespace

base::MaybeError RefuseEscalation(std::string_view line) {
  const std::string lower = lowerForMatch(line);
  for (auto phrase : kEscalation) {
    if (lower.find(base::asciiLower(phrase)) != std::string::npos) {
      return base::Error("plan-initiated privilege escalation is forbidden: " +
                         std::string(phrase));
    }
  }
  return std::nullopt;
}

std::string baseName(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && isSep(path.back())) path.remove_suffix(1);
  // Drop a volume name: a drive letter with its colon, or a \\server\share prefix.
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    path.remove_prefix(2);
  } else if (path.size() >= 5 && isSep(path[0]) && isSep(path[1]) && !isSep(path[2]) &&
             path[2] != '.') {
    std::size_t n = 3;
    while (n < path.size() && !isSep(path[n])) ++n;  // server
    if (n + 1 < path.size() && !isSep(path[n + 1])) {
      ++n;
      while (n < path.size() && !isSep(path[n])) ++n;  // share
      path.remove_prefix(n);
    }
  }
  std::size_t i = path.size();
  while (i > 0 && !isSep(path[i - 1])) --i;
  path.remove_prefix(i);
  if (path.empty()) return "\\";
  return std::string(path);
}

base::MaybeError AllowedCommands(const std::vector<std::string>& allowed,
                                 std::string_view command) {
  if (allowed.empty()) return std::nullopt;
  std::string base = baseName(base::trimSpace(command));
  if (base != ".") {
    for (const auto& entry : allowed) {
      if (baseName(entry) == base) return std::nullopt;
    }
  }
  return base::Error("command not allowed: " + base);
}

}  // namespace vorna::policy
