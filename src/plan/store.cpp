#include "plan/store.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "base/format.h"
#include "plan/archive.h"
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

// A working directory that every local user can write (the default /tmp) would otherwise let
// anyone plant plans/<plan>/<commit>/vorna.yaml, whose names the middleware lists openly, and
// have it run; so would a plan's directory or a tree open to them. Each level is made owner-only
// when missing and must be the agent's own.
MaybeError prepareLevel(const std::string& dir) {
  if (!platform::exists(dir)) {
    if (auto err = platform::mkdirAll(dir)) return base::wrap("plan trees", *err);
  }
  if (auto err = platform::checkTrusted(dir)) return base::wrap("plan trees", *err);
  return std::nullopt;
}

// The digest the tree's record names; empty when it has none.
std::string recordedDigest(const std::string& tree) {
  constexpr std::size_t kMaxRecord = 128;
  return platform::readOwnFile(platform::joinPath(tree, kDigestRecord), kMaxRecord).value_or("");
}

// Unpacks archive into a fresh directory beside `place`, records sha256 in it and renames it
// there. Nothing of a failed unpack is left.
MaybeError unpackInto(const std::string& place, std::string_view archive,
                      const std::string& sha256) {
  const std::string partial = place + ".unpack-" + uniqueSuffix();
  MaybeError err = platform::makeDirs(partial, fs::perms(0755));
  if (!err) err = extractTarGz(archive, partial);
  // Over any entry of the archive by that name, so that only the agent says what a tree is from.
  if (!err) {
    err = platform::writeFileAtomic(platform::joinPath(partial, kDigestRecord), sha256,
                                    platform::Durability::processKill);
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

base::Result<Tree> placeTree(const std::string& workdir, const std::string& planId,
                             const std::string& commit, std::string_view archive,
                             const std::string& sha256) {
  const std::string plans = platform::joinPath(workdir, "plans");
  if (auto err = prepareLevel(plans)) return std::unexpected(*err);
  if (commit.empty()) {
    // Beside the plan directories, never in plans/<plan>: that holds the commit trees.
    const std::string dir = platform::joinPath(plans, planId + ".uncommitted-" + uniqueSuffix());
    MaybeError err = platform::makeDirs(dir, fs::perms(0755));
    if (!err) err = extractTarGz(archive, dir);
    if (err) {
      removeTree(dir);
      return std::unexpected(*err);
    }
    return Tree{.dir = dir, .reused = false, .temporary = true};
  }
  if (auto err = prepareLevel(platform::joinPath(plans, planId))) return std::unexpected(*err);
  const std::string tree = treeDir(workdir, planId, commit);
  if (platform::exists(tree) || platform::isLink(tree)) {
    if (auto err = platform::checkTrusted(tree))
      return std::unexpected(base::wrap("plan trees", *err));
    if (platform::exists(platform::joinPath(tree, kWorkflowFile)) &&
        (sha256.empty() || recordedDigest(tree) == sha256)) {
      return Tree{.dir = tree, .reused = true, .temporary = false};
    }
  }
  if (auto err = removeTree(tree)) return std::unexpected(*err);
  if (auto err = unpackInto(tree, archive, sha256)) return std::unexpected(*err);
  return Tree{.dir = tree, .reused = false, .temporary = false};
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
      std::string name = platform::utf8Path(rel);
      if (it.depth() != 0 || platform::fileNameKey(name) != platform::fileNameKey(kDigestRecord)) {
        files.push_back(std::move(name));
      }
    }
    it.increment(ec);
  }
  return files;
}

}  // namespace vorna::plan
