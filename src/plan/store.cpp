#include "plan/store.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "plan/archive.h"
#include "plan/manifest.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "platform/platform.h"

namespace vorna::plan {

using base::Error;
using base::MaybeError;

namespace {

namespace fs = std::filesystem;

bool namesOneDirectory(const std::string& name, bool mayBeEmpty) {
  if (name.empty()) return mayBeEmpty;
  // "." would make a plan's tree its commits' parent, which an unpack then wipes.
  if (name == "." || name == "..") return false;
  // Nor may it be a name that the system cannot hold as a directory ("aux" on Windows).
  return name.find_first_of(std::string_view("/\\:\0", 4)) == std::string::npos &&
         !platform::nameProblem(name);
}

// Random enough that a plan or commit named alike is never taken for a partial tree.
std::string uniqueSuffix() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  auto bytes = platform::randomBytes(6);
  for (unsigned char b : bytes ? *bytes : std::string(6, '\0')) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The level rel below workdir, checked from workdir down.
MaybeError checkLevel(const std::string& workdir, const std::string& rel) {
  auto checked = platform::checkTrustedPath(workdir, rel);
  if (!checked) return base::wrap("plan trees", checked.error());
  return std::nullopt;
}

// A working directory that every local user can write (the default /tmp) would otherwise let
// anyone plant plans/<plan>/<commit>/vorna.yaml, whose names the middleware lists openly, and
// have it run, or swap a checked tree for another between the job's steps; so would a plan's
// directory or a tree open to them. Each level is made owner-only when missing, once the one
// above it passed, and must pass from workdir down.
MaybeError prepareLevels(const std::string& workdir, std::initializer_list<std::string> rels) {
  // A working directory that is not there yet is made as the levels below it are.
  if (!platform::exists(workdir) && !platform::isLink(workdir)) {
    if (auto err = platform::mkdirAll(workdir)) return base::wrap("plan trees", *err);
  }
  if (auto err = platform::checkTrustedBase(workdir)) return base::wrap("plan trees", *err);
  for (const auto& rel : rels) {
    const std::string dir = platform::joinPath(workdir, rel);
    if (!platform::exists(dir) && !platform::isLink(dir)) {
      if (auto err = platform::mkdirAll(dir)) return base::wrap("plan trees", *err);
    }
    if (auto err = checkLevel(workdir, rel)) return err;
  }
  return std::nullopt;
}

std::string plansRel(const std::string& planId) {
  return platform::joinPath("plans", planId);
}
std::string manifestsRel(const std::string& planId) {
  return platform::joinPath(std::string(kManifestRoot), planId);
}

// Why the tree at `tree` may not be used as the cached tree of the commit; none when it may.
std::optional<std::string> reuseProblem(const std::string& workdir, const std::string& planId,
                                        const std::string& commit, const std::string& tree,
                                        const std::string& sha256) {
  const std::string rel =
      platform::joinPath(manifestsRel(planId), commit + std::string(kManifestSuffix));
  if (auto checked = platform::checkTrustedPath(workdir, rel); !checked) {
    if (platform::isNotFound(checked.error())) return tree + ": no manifest";
    return checked.error().message();
  }
  auto text = platform::readOwnFile(platform::joinPath(workdir, rel), kMaxManifest);
  if (!text) return text.error().message();
  auto want = parseManifest(*text);
  if (!want) return platform::joinPath(workdir, rel) + ": " + want.error().message();
  if (!sha256.empty() && want->archiveSha256 != sha256) {
    return tree + ": unpacked from another archive (SHA-256 " + want->archiveSha256 + ")";
  }
  auto got = describeTree(tree);
  if (!got) return got.error().message();
  if (auto diff = treeDifference(*want, *got)) return tree + ": " + *diff;
  return std::nullopt;
}

// Unpacks archive into a fresh directory beside `place`, writes its manifest to `manifest` and
// renames it there. Nothing of a failed unpack is left.
MaybeError unpackInto(const std::string& place, std::string_view archive,
                      const std::string& manifest) {
  const std::string partial = place + ".unpack-" + uniqueSuffix();
  MaybeError err = platform::makeDirs(partial, fs::perms(0755));
  if (!err) err = extractTarGz(archive, partial);
  if (!err) {
    auto described = describeTree(partial);
    auto digest = platform::sha256Hex(archive);
    if (!described) {
      err = described.error();
    } else if (!digest) {
      err = digest.error();
    } else {
      described->archiveSha256 = *digest;
      err = platform::writeFileAtomic(manifest, encodeManifest(*described),
                                      platform::Durability::processKill);
    }
  }
  if (!err) err = platform::renameReplacing(partial, place);
  if (err) removeTree(partial);
  return err;
}

}  // namespace

MaybeError removeTree(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(platform::fsPath(dir), ec);
  if (ec) return Error("remove " + dir + ": " + ec.message());
  return std::nullopt;
}

MaybeError checkNames(const std::string& planId, const std::string& commit) {
  if (namesOneDirectory(planId, false) && namesOneDirectory(commit, true)) return std::nullopt;
  return Error(
      fmt::format("archive {}@{}: plan id and commit must each name one directory below "
                  "plans",
                  base::quote(planId), base::quote(commit)));
}

base::Result<std::string> download(const base::Context& ctx, net::Client& http,
                                   const std::string& url, const std::string& planId,
                                   const std::string& commit) {
  auto resp = http.Do(
      ctx.withTimeout(kArchiveTimeout),
      net::Request{
          .method = "GET", .url = url, .timeout = kArchiveTimeout, .maxBody = kMaxArchiveBody});
  if (!resp) return std::unexpected(resp.error());
  if (resp->status != 200) {
    return base::fail(fmt::format("archive {}@{}: status {}", planId, commit, resp->status));
  }
  return std::move(resp->body);
}

std::string treeDir(const std::string& workdir, const std::string& planId,
                    const std::string& commit) {
  std::string dir = platform::joinPath(platform::joinPath(workdir, "plans"), planId);
  if (!commit.empty()) dir = platform::joinPath(dir, commit);
  return dir;
}

MaybeError checkDigest(std::string_view archive, const std::string& planId,
                       const std::string& commit, const std::string& want) {
  auto got = platform::sha256Hex(archive);
  if (!got) return base::wrap(fmt::format("archive {}@{}", planId, commit), got.error());
  if (*got == want) return std::nullopt;
  return Error(fmt::format("archive {}@{}: SHA-256 {} does not match the signed {}", planId, commit,
                           *got, want));
}

std::string manifestFile(const std::string& workdir, const std::string& planId,
                         const std::string& commit) {
  return platform::joinPath(platform::joinPath(workdir, manifestsRel(planId)),
                            commit + std::string(kManifestSuffix));
}

MaybeError preparePlan(const std::string& workdir, const std::string& planId,
                       const std::string& commit) {
  if (commit.empty()) return prepareLevels(workdir, {"plans"});
  return prepareLevels(
      workdir, {"plans", plansRel(planId), std::string(kManifestRoot), manifestsRel(planId)});
}

base::Result<Tree> placeTree(const std::string& workdir, const std::string& planId,
                             const std::string& commit, std::string_view archive,
                             const std::string& sha256) {
  if (auto err = preparePlan(workdir, planId, commit)) return std::unexpected(*err);
  const std::string plans = platform::joinPath(workdir, "plans");
  if (commit.empty()) {
    // Beside the plan directories, never in plans/<plan>: that holds the commit trees.
    const std::string name = planId + ".uncommitted-" + uniqueSuffix();
    const std::string dir = platform::joinPath(plans, name);
    MaybeError err = platform::makeDirs(dir, fs::perms(0755));
    if (!err) err = extractTarGz(archive, dir);
    if (!err) err = checkLevel(workdir, platform::joinPath("plans", name));
    if (err) {
      removeTree(dir);
      return std::unexpected(*err);
    }
    return Tree{.dir = dir, .reused = false, .temporary = true};
  }
  const std::string tree = treeDir(workdir, planId, commit);
  const std::string treeRel = platform::joinPath(plansRel(planId), commit);
  Tree out{.dir = tree};
  if (platform::exists(tree) || platform::isLink(tree)) {
    if (auto err = checkLevel(workdir, treeRel)) return std::unexpected(*err);
    auto problem = reuseProblem(workdir, planId, commit, tree, sha256);
    if (!problem) {
      out.reused = true;
      return out;
    }
    out.notReused = std::move(*problem);
  }
  if (auto err = removeTree(tree)) return std::unexpected(*err);
  if (auto err = unpackInto(tree, archive, manifestFile(workdir, planId, commit))) {
    return std::unexpected(*err);
  }
  if (auto err = checkLevel(workdir, treeRel)) return std::unexpected(*err);
  return out;
}

std::vector<std::string> listTree(const std::string& dir) {
  std::vector<std::string> files;
  const fs::path root = platform::fsPath(dir);
  std::error_code ec;
  fs::recursive_directory_iterator it(root, ec), end;
  while (!ec && it != end) {
    const auto status = it->symlink_status(ec);
    if (ec) break;
    // A link is listed, never entered (on Windows the status does not show a junction).
    const bool link = platform::isLink(platform::utf8Path(it->path()));
    if (link) it.disable_recursion_pending();
    if (link || !fs::is_directory(status)) {
      fs::path rel = it->path().lexically_relative(root);
      rel.make_preferred();
      files.push_back(platform::utf8Path(rel));
    }
    it.increment(ec);
  }
  return files;
}

}  // namespace vorna::plan
