#include "config/config.h"

#include <array>
#include <cmath>
#include <limits>

#include "base/json.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "platform/platform.h"

namespace vorna::config {

using base::Error;
using base::MaybeError;
using base::Result;

namespace {

std::string kindOf(std::string_view kind) {
  auto k = base::trimSpace(kind);
  return k.empty() ? "agent" : std::string(k);
}

std::string fileName(std::string_view kind) {
  return kindOf(kind) + ".json";
}

// The fields with their keys, in the order they are written.
using Field = std::pair<const char*, std::string File::*>;
constexpr std::array<Field, 11> kFields = {{
    {"kind", &File::Kind},
    {"server", &File::Server},
    {"hostname", &File::Hostname},
    {"agentId", &File::AgentID},
    {"token", &File::Token},
    {"secret", &File::Secret},
    {"workdir", &File::Workdir},
    {"caps", &File::Caps},
    {"pollInterval", &File::PollInterval},
    {"heartbeatInterval", &File::HeartbeatInterval},
    {"stateDir", &File::StateDir},
}};

constexpr const char* kRequireSignatureKey = "requireSignature";

// A configuration file holds a dozen short settings; anything near this size is not one.
constexpr std::size_t kMaxConfigFile = 1 << 20;

// A configuration file holds credentials: it and its directory must be ours (or root's) alone,
// or another user could change where the agent sends its token.
MaybeError checkTrust(std::string_view path) {
  if (auto err = platform::checkTrusted(path)) return err;
  return platform::checkTrusted(platform::dirName(std::string(path)));
}

// Reads one file and overlays its non-empty fields on acc (and a set requireSignature, which a
// later file cannot unset). On any error acc is unchanged.
MaybeError mergeFile(std::string_view path, File& acc) {
  if (auto err = checkTrust(path)) return err;
  auto data = platform::readFile(path, kMaxConfigFile);
  if (!data) return data.error();
  auto decoded = decodeFile(*data);
  if (!decoded) return base::wrap("config " + std::string(path), decoded.error());
  const File& d = *decoded;
  // As a private key: credentials that other users can read are no longer the agent's alone.
  if (!d.Token.empty() || !d.Secret.empty()) {
    if (auto err = platform::checkPrivate(path)) return err;
  }
  for (const auto& [key, member] : kFields) {
    if (!(d.*member).empty()) acc.*member = d.*member;
  }
  if (d.RequireSignature) acc.RequireSignature = true;
  return std::nullopt;
}

// An environment variable, trimmed.
std::string envTrimmed(const char* name) {
  return std::string(base::trimSpace(platform::getEnv(name)));
}

}  // namespace

std::string Dir() {
  if (auto d = envTrimmed("VORNA_CONFIG_DIR"); !d.empty()) return d;
  if (auto d = envTrimmed("XDG_CONFIG_HOME"); !d.empty()) return platform::joinPath(d, "vorna");
  if (auto d = envTrimmed("APPDATA"); !d.empty()) return platform::joinPath(d, "vorna");
  auto home = platform::homeDir();
  if (home && !home->empty())
    return platform::joinPath(platform::joinPath(*home, ".config"), "vorna");
  return ".vorna";
}

std::string SystemDir() {
  if (auto d = envTrimmed("ProgramData"); !d.empty()) return platform::joinPath(d, "vorna");
  return platform::joinPath(platform::systemConfigRoot(), "vorna");
}

std::string PathAt(std::string_view dir, std::string_view kind) {
  if (base::isBlank(dir)) return platform::joinPath(Dir(), fileName(kind));
  return platform::joinPath(dir, fileName(kind));
}

std::string SystemPath(std::string_view kind) {
  return platform::joinPath(SystemDir(), fileName(kind));
}

Loaded Load(std::string_view kind) {
  Loaded out;
  out.file.Kind = kindOf(kind);
  out.path = PathAt("", kind);
  if (auto err = mergeFile(SystemPath(kind), out.file); err && !platform::isNotFound(*err)) {
    out.err = err;
    return out;
  }
  if (auto err = mergeFile(out.path, out.file); err && !platform::isNotFound(*err)) {
    out.err = err;
  }
  return out;
}

Read ReadFile(std::string_view path) {
  Read out;
  if (auto err = mergeFile(path, out.file); err && !platform::isNotFound(*err)) out.err = err;
  return out;
}

Result<File> decodeFile(std::string_view data) {
  // The parser's "; last read: '…'" part would show a piece of a credential.
  auto withoutText = [](const Error& e) {
    std::string why = e.message();
    if (auto quoted = why.find("; last read: "); quoted != std::string::npos) {
      auto expected = why.rfind("; expected ");
      why.erase(quoted, expected != std::string::npos && expected > quoted ? expected - quoted
                                                                           : std::string::npos);
    }
    return base::fail(why);
  };
  auto obj = base::parseObject(data);
  if (!obj) return withoutText(obj.error());
  File decoded;
  for (const auto& [key, member] : kFields) {
    if (auto err = base::readField(*obj, key, decoded.*member)) return withoutText(*err);
  }
  if (auto err = base::readField(*obj, kRequireSignatureKey, decoded.RequireSignature)) {
    return withoutText(*err);
  }
  return decoded;
}

std::string encodeFile(File f) {
  if (f.Kind.empty()) f.Kind = "agent";
  base::Json obj = base::Json::object();
  for (const auto& [key, member] : kFields) {
    if (!(f.*member).empty()) obj[key] = f.*member;
  }
  if (f.RequireSignature) obj[kRequireSignatureKey] = true;
  return base::encodeJson(obj, {.indent = true}) + "\n";
}

Result<std::string> SavePath(std::string_view path, File f) {
  std::string p(path);
  if (auto err = platform::mkdirAll(platform::dirName(p))) return base::fail(*err);
  if (auto err = platform::checkTrusted(platform::dirName(p))) return base::fail(*err);
  if (auto err = platform::writeFileAtomic(p, encodeFile(std::move(f)))) {
    return base::fail(*err);
  }
  return p;
}

Result<std::vector<std::string>> ListKindsAt(std::string_view dir) {
  std::string d = base::isBlank(dir) ? Dir() : std::string(dir);
  auto entries = platform::listDir(d);
  if (!entries) {
    if (platform::isNotFound(entries.error())) return std::vector<std::string>{};
    return base::fail(entries.error());
  }
  std::vector<std::string> kinds;
  for (const auto& e : *entries) {
    if (!e.isDir && base::hasSuffix(e.name, ".json")) {
      kinds.push_back(e.name.substr(0, e.name.size() - 5));
    }
  }
  return kinds;
}

namespace {

// Parses an interval text: an optional sign, then one or more numbers with an optional fraction,
// each followed by a unit. nullopt when it does not parse or overflows.
std::optional<std::chrono::nanoseconds> parseInterval(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  static const std::pair<std::string_view, long double> kUnits[] = {
      {"ns", 1.0L}, {"us", 1e3L}, {"\u00b5s", 1e3L}, {"\u03bcs", 1e3L},
      {"ms", 1e6L}, {"s", 1e9L},  {"m", 60e9L},      {"h", 3600e9L},
  };
  long double total = 0;
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    std::size_t i = 0;
    long double whole = 0;
    bool digits = false;
    while (i < s.size() && isDigit(s[i])) whole = whole * 10 + (s[i++] - '0'), digits = true;
    long double frac = 0, scale = 1;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && isDigit(s[i])) {
        // Digits past the eighteenth are below a nanosecond of any unit: read, not counted.
        if (scale < 1e18L) {
          frac = frac * 10 + (s[i] - '0');
          scale *= 10;
        }
        ++i;
        digits = true;
      }
    }
    if (!digits) return std::nullopt;
    std::size_t u = i;
    while (u < s.size() && !isDigit(s[u]) && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    long double mult = 0;
    for (const auto& [name, m] : kUnits) {
      if (unit == name) mult = m;
    }
    if (mult == 0) return std::nullopt;
    total += (whole + frac / scale) * mult;
    // A value that does not fit cannot be read, so it reads as the default.
    if (!std::isfinite(total) ||
        total > static_cast<long double>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    s.remove_prefix(u);
  }
  auto ns = static_cast<std::int64_t>(total);
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

}  // namespace

std::chrono::nanoseconds Duration(std::string_view text, std::chrono::nanoseconds def) {
  auto t = base::trimSpace(text);
  if (t.empty()) return def;
  if (t == "0") return std::chrono::nanoseconds(0);
  return parseInterval(t).value_or(def);
}

}  // namespace vorna::config
