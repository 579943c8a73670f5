// Plan storage: a plan's repository comes from the middleware as a gzip-compressed tar archive
// and is unpacked into a tree per plan and commit under <workdir>/plans, which doubles as a
// cache; a job without a commit gets a tree of its own that is not kept. The tree's workflow,
// vorna.yaml, is what a repository job runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "net/http.h"

namespace vorna::plan {

// Limits of the archive download.
inline constexpr std::chrono::seconds kArchiveTimeout{60};
inline constexpr std::size_t kMaxArchiveBody = 8 << 20;
// The workflow at a tree's root, read whole; the archive's files add up to 4 MiB at most.
inline constexpr std::string_view kWorkflowFile = "vorna.yaml";
inline constexpr std::size_t kMaxWorkflowFile = 4 << 20;

// Whether the plan id and the commit (which may be empty) each name one directory below
// "plans": anything that could climb out of it, stay on it or mean something else to the file
// system is refused before anything is read or written. The error reads
// "archive <plan>@<commit>: plan id and commit must each name one directory below plans", both
// quoted.
base::MaybeError checkNames(const std::string& planId, const std::string& commit);

// Fetches a plan's archive from url under ctx and kArchiveTimeout, at most kMaxArchiveBody
// bytes. Errors: the transport's (which may name the URL: callers mask it), or
// "archive <plan>@<commit>: status N" for an answer other than 200.
base::Result<std::string> download(const base::Context& ctx, net::Client& http,
                                   const std::string& url, const std::string& planId,
                                   const std::string& commit);

// <workdir>/plans/<planId>/<commit> (the commit left out when empty).
std::string treeDir(const std::string& workdir, const std::string& planId,
                    const std::string& commit);

// Where the manifest of a commit's tree is kept (plan/manifest.h): beside the trees, under
// <workdir>/plan-manifests/<planId>/<commit>.manifest, never in the tree, whose steps see exactly
// what the archive held. The suffix on every name keeps any commit from meeting a temporary file
// of the atomic write; only plan directories lie in that root.
inline constexpr std::string_view kManifestRoot = "plan-manifests";
inline constexpr std::string_view kManifestSuffix = ".manifest";
std::string manifestFile(const std::string& workdir, const std::string& planId,
                         const std::string& commit);

// The places the plan's trees and manifests go, checked before anything is fetched: the agent
// runs what it holds without asking anyone, so the working directory, <workdir>/plans,
// plans/<plan> and the manifests' levels must each pass platform::checkTrustedPath from the
// working directory down (owned by this user or the administrator and writable by no one else;
// the working directory may be sticky, as /tmp is). Missing levels, the working directory among
// them, are made owner-only once the level above them passed. The error reads "plan trees: " and
// the check's error, which names the directory and the fix.
base::MaybeError preparePlan(const std::string& workdir, const std::string& planId,
                             const std::string& commit);

// None when archive's SHA-256 is want; otherwise the error
// "archive <plan>@<commit>: SHA-256 <got> does not match the signed <want>".
base::MaybeError checkDigest(std::string_view archive, const std::string& planId,
                             const std::string& commit, const std::string& want);

// Where placeTree put a tree.
struct Tree {
  std::string dir;
  bool reused = false;      // a cached tree, used as it was
  bool temporary = false;   // a commit-less job's own tree: the caller removes it (removeTree)
  std::string notReused{};  // why a cached tree that was there was unpacked afresh, or empty
};

// The tree of the plan and commit (preparePlan first), unpacked from archive unless a cached one
// is exactly what its manifest lists (every file with its size and SHA-256, every directory,
// nothing else, no links) and, when sha256 (the digest the job names, already checked with
// checkDigest) is not empty, was unpacked from an archive of that digest. Any other tree, one
// without a manifest among them, is replaced, and notReused says why. A tree is unpacked beside
// its place, its manifest written (owner-only, atomically) and the tree renamed into its place,
// so that a failure or a kill never leaves a partial tree that passes for a cached one;
// directories of a tree are 0755. The tree itself must pass as the levels above it do ("plan
// trees: …").
// A job without a commit has no identity to cache under: its tree is a fresh directory
// plans/<plan>.uncommitted-<random>, never plans/<plan> (the parent of the commit trees), has no
// manifest, and is marked temporary. Names must have passed checkNames.
base::Result<Tree> placeTree(const std::string& workdir, const std::string& planId,
                             const std::string& commit, std::string_view archive,
                             const std::string& sha256);

// Removes dir and everything below it; error "remove <dir>: <reason>".
base::MaybeError removeTree(const std::string& dir);

// The relative paths, in the host's syntax, of every entry below dir that is not a directory.
// An entry that cannot be read ends the walk; what was listed so far is returned.
std::vector<std::string> listTree(const std::string& dir);

}  // namespace vorna::plan
