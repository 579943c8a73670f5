// A tree's manifest: what the agent unpacked into a plan's tree, so that a cached tree is used
// again only while it holds exactly that. It is kept outside the tree (store.h says where), and
// read back as untrusted input: bounded, and checked field by field.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vorna::plan {

// The most a manifest may hold: the archive limits' files and directories with long names.
inline constexpr std::size_t kMaxManifest = 2 << 20;
inline constexpr std::size_t kMaxManifestPath = 4096;

struct ManifestFile {
  std::string path;  // relative to the tree, in the host's syntax
  std::int64_t size = 0;
  std::string sha256;  // lower-case hex
  bool operator==(const ManifestFile&) const = default;
};

struct Manifest {
  std::string archiveSha256;        // of the archive the tree was unpacked from
  std::vector<std::string> dirs;    // every directory below the root, sorted
  std::vector<ManifestFile> files;  // every regular file, sorted by path
  bool operator==(const Manifest&) const = default;
};

// The manifest as a JSON document; parseManifest reads it back equal.
std::string encodeManifest(const Manifest& m);

// A manifest from text of at most kMaxManifest bytes. Refused ("manifest: …"): anything but the
// document encodeManifest writes: an unknown version, digests other than 64 lower-case hex
// digits, more files or directories or bytes than an archive may unpack, paths that are empty,
// absolute, longer than kMaxManifestPath, hold ".." or NUL, or are not in strictly ascending
// order.
base::Result<Manifest> parseManifest(std::string_view text);

// What dir holds now, as a manifest without the archive's digest: its directories and its regular
// files with their sizes and SHA-256. Errors name the entry: a link or any other kind of entry,
// more files, directories or bytes than an archive may unpack, or one that cannot be read.
base::Result<Manifest> describeTree(const std::string& dir);

// Why a tree described as `got` is not the one `want` lists, naming the first entry that differs;
// none when it is. The archive digests are not compared.
std::optional<std::string> treeDifference(const Manifest& want, const Manifest& got);

}  // namespace vorna::plan
