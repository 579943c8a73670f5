/*
 * Builds, encodes, parses and compares manifests, the JSON records of a tree's directories and of
 * its files with their sizes and digests. describeTree makes one from the disk and parseManifest
 * one from text; both keep to the limits of the archive unpacker and yield sorted lists, which
 * treeDifference needs to walk two manifests side by side. describeTree does not set
 * archiveSha256, so a caller has to fill it in before encodeManifest writes text that
 * parseManifest will accept.
 */
#include "plan/manifest.h"

#include <algorithm>
#include <system_error>

#include "base/json.h"
#include "plan/archive.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/platform.h"

namespace vorna::plan {

namespace {

using base::JsonMap;

constexpr std::int64_t kVersion = 1;

base::Error refused(const std::string& why) {
  return base::Error("manifest: " + why);
}

// Capital hex digits are refused, so a digest has one spelling and can be compared as a string.
bool isDigest(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// A path as describeTree gives them; the elements are split at either separator, so that no
// system reads a climb into it.
bool isTreePath(const std::string& p) {
  if (p.empty() || p.size() > kMaxManifestPath || p.find('\0') != std::string::npos ||
      p.front() == '/' || p.front() == '\\' || platform::isAbsolutePath(p)) {
    return false;
  }
  // Compares whole elements, so "a..b" passes while "a\..\b" splits into "a", ".." and "b" and is
  // refused. After the last element start becomes p.size() + 1, which ends the loop.
  for (std::size_t start = 0; start <= p.size();) {
    std::size_t end = p.find_first_of("/\\", start);
    if (end == std::string::npos) end = p.size();
    const std::string_view element = std::string_view(p).substr(start, end - start);
    if (element == "..") return false;
    start = end + 1;
  }
  return true;
}

// Only the keys named, each of the type asked; what is missing is an error too.
base::MaybeError onlyKeys(const JsonMap& obj, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    if (!obj.contains(key)) return refused("no \"" + std::string(key) + "\"");
  }
  // With every named key present, an equal count leaves no room for others. This holds only while
  // the names in keys are distinct.
  if (obj.size() != keys.size()) return refused("unknown keys");
  return std::nullopt;
}

// The key must be present, so callers run onlyKeys on the object first.
base::Result<std::string> stringAt(const JsonMap& obj, std::string_view key) {
  const auto& v = obj.at(key);
  if (!v.is_string()) return base::fail(refused("\"" + std::string(key) + "\" is not a string"));
  return v.get<std::string>();
}

}  // namespace

std::string encodeManifest(const Manifest& m) {
  base::Json files = base::Json::array();
  for (const auto& f : m.files) {
    files.push_back({{"path", f.path}, {"size", f.size}, {"sha256", f.sha256}});
  }
  base::Json doc = {{"version", kVersion},
                    {"archiveSha256", m.archiveSha256},
                    {"dirs", m.dirs},
                    {"files", std::move(files)}};
  return base::encodeJson(doc);
}

base::Result<Manifest> parseManifest(std::string_view text) {
  // Checked before parsing, so that an oversized text costs the parser nothing.
  if (text.size() > kMaxManifest) {
    return base::fail(refused("larger than " + std::to_string(kMaxManifest) + " bytes"));
  }
  auto doc = base::parseJson(text);
  if (!doc) return base::fail(refused(doc.error().message()));
  if (!doc->is_object()) return base::fail(refused("not an object"));
  if (auto err = onlyKeys(*doc, {"version", "archiveSha256", "dirs", "files"})) {
    return std::unexpected(*err);
  }
  const auto& version = doc->at("version");
  // The type is tested before the value is read: -1, 1.5 and "1" all stop here as unknown
  // versions.
  if (!version.is_number_unsigned() || version.get<std::uint64_t>() != kVersion) {
    return base::fail(refused("unknown version"));
  }
  Manifest m;
  auto digest = stringAt(*doc, "archiveSha256");
  if (!digest) return std::unexpected(digest.error());
  if (!isDigest(*digest)) return base::fail(refused("archiveSha256 is not a SHA-256"));
  m.archiveSha256 = std::move(*digest);

  const auto& dirs = doc->at("dirs");
  if (!dirs.is_array()) return base::fail(refused("\"dirs\" is not a list"));
  if (dirs.size() > static_cast<std::size_t>(kMaxArchiveDirs)) {
    return base::fail(refused("more directories than an archive unpacks"));
  }
  for (const auto& d : dirs) {
    if (!d.is_string()) return base::fail(refused("a directory is not a string"));
    std::string path = d.get<std::string>();
    if (!isTreePath(path)) return base::fail(refused("a directory's path is not one in a tree"));
    // Strictly ascending, so a repeated directory is refused as well: after "a", a second "a" is
    // not greater.
    if (!m.dirs.empty() && !(m.dirs.back() < path)) {
      return base::fail(refused("directories out of order"));
    }
    m.dirs.push_back(std::move(path));
  }

  const auto& files = doc->at("files");
  if (!files.is_array()) return base::fail(refused("\"files\" is not a list"));
  if (files.size() > static_cast<std::size_t>(kMaxArchiveFiles)) {
    return base::fail(refused("more files than an archive unpacks"));
  }
  std::int64_t total = 0;
  for (const auto& f : files) {
    if (!f.is_object()) return base::fail(refused("a file is not an object"));
    if (auto err = onlyKeys(f, {"path", "size", "sha256"})) return std::unexpected(*err);
    ManifestFile file;
    auto path = stringAt(f, "path");
    if (!path) return std::unexpected(path.error());
    if (!isTreePath(*path)) return base::fail(refused("a file's path is not one in a tree"));
    file.path = std::move(*path);
    const auto& size = f.at("size");
    // Compares with what is left rather than adding first, so a huge size cannot overflow the sum.
    // With 4194300 bytes already counted, 4 more are accepted and 5 are refused. The remainder
    // never goes below zero, because each accepted size fits in it.
    if (!size.is_number_unsigned() ||
        size.get<std::uint64_t>() > static_cast<std::uint64_t>(kMaxArchiveBytes - total)) {
      return base::fail(refused("sizes beyond what an archive unpacks"));
    }
    file.size = static_cast<std::int64_t>(size.get<std::uint64_t>());
    total += file.size;
    auto sha = stringAt(f, "sha256");
    if (!sha) return std::unexpected(sha.error());
    if (!isDigest(*sha)) return base::fail(refused("a file's sha256 is not a SHA-256"));
    file.sha256 = std::move(*sha);
    // Strict as for the directories, so no path is listed twice.
    if (!m.files.empty() && !(m.files.back().path < file.path)) {
      return base::fail(refused("files out of order"));
    }
    m.files.push_back(std::move(file));
  }
  return m;
}

base::Result<Manifest> describeTree(const std::string& dir) {
  Manifest m;
  std::int64_t total = 0;
  auto fail = [&](const std::string& rel, const std::string& why) {
    return base::fail(dir + ": " + rel + ": " + why);
  };
  // Directories still to read, relative to dir: a list, so a deep tree costs no stack.
  std::vector<std::string> pending{""};
  while (!pending.empty()) {
    // The empty string stands for dir itself, which is read but not listed among the directories.
    const std::string at = std::move(pending.back());
    pending.pop_back();
    auto entries = platform::listDir(at.empty() ? dir : platform::joinPath(dir, at));
    if (!entries) return std::unexpected(entries.error());
    for (const auto& e : *entries) {
      const std::string rel = at.empty() ? e.name : platform::joinPath(at, e.name);
      const std::string path = platform::joinPath(dir, rel);
      // Never entered nor read: a link (a junction on Windows too) may lead anywhere.
      if (platform::isLink(path)) return fail(rel, "is a link");
      if (e.isDir) {
        // Tested before adding, so exactly kMaxArchiveDirs directories are accepted and the next
        // one fails.
        if (m.dirs.size() == static_cast<std::size_t>(kMaxArchiveDirs)) {
          return fail(rel, "more directories than an archive unpacks");
        }
        m.dirs.push_back(rel);
        pending.push_back(rel);
        continue;
      }
      if (m.files.size() == static_cast<std::size_t>(kMaxArchiveFiles)) {
        return fail(rel, "more files than an archive unpacks");
      }
      // Anything but a regular file (a FIFO, a device) is refused here without blocking.
      auto data = platform::readFile(path, static_cast<std::size_t>(kMaxArchiveBytes - total));
      if (!data) return base::fail(data.error().message());
      auto sha = platform::sha256Hex(*data);
      if (!sha) return std::unexpected(sha.error());
      // Reduces the allowance given to the next readFile call, which makes the limit one for all
      // files together.
      total += static_cast<std::int64_t>(data->size());
      m.files.push_back(
          {.path = rel, .size = static_cast<std::int64_t>(data->size()), .sha256 = *sha});
    }
  }
  // The order of reading depends on the listing and on the pending list. Sorting gives the
  // ascending order that parseManifest demands and treeDifference relies on.
  std::sort(m.dirs.begin(), m.dirs.end());
  std::sort(m.files.begin(), m.files.end(),
            [](const ManifestFile& a, const ManifestFile& b) { return a.path < b.path; });
  return m;
}

// Returns the first difference, or nothing when the trees agree; archiveSha256 is not compared.
// With "a", "c" wanted and "a", "b" found, the "a" entries match, then "b" sorts before "c" and is
// reported as not in the manifest.
std::optional<std::string> treeDifference(const Manifest& want, const Manifest& got) {
  // Both lists sorted: one pass finds the first name that one side lacks.
  auto compare = [](const auto& w, const auto& g, auto name, std::string_view kind,
                    auto same) -> std::optional<std::string> {
    std::size_t i = 0, j = 0;
    while (i < w.size() || j < g.size()) {
      // When g is used up, the loop condition guarantees that w still has an element, so w[i] is
      // valid. The next test relies on the same for g[j].
      if (j == g.size() || (i < w.size() && name(w[i]) < name(g[j]))) {
        return std::string(kind) + name(w[i]) + " is missing";
      }
      if (i == w.size() || name(g[j]) < name(w[i])) {
        return std::string(kind) + name(g[j]) + " is not in the manifest";
      }
      if (!same(w[i], g[j])) return std::string(kind) + name(w[i]) + " differs from the manifest";
      ++i;
      ++j;
    }
    return std::nullopt;
  };
  // Files go first, so a directory difference is reported only when all files agree.
  if (auto d = compare(
          want.files, got.files, [](const ManifestFile& f) { return f.path; }, "",
          [](const ManifestFile& a, const ManifestFile& b) { return a == b; })) {
    return d;
  }
  // Directories have nothing but a name, so two with the same name are always equal.
  return compare(
      want.dirs, got.dirs, [](const std::string& d) { return d; }, "directory ",
      [](const std::string&, const std::string&) { return true; });
}

}  // namespace vorna::plan
