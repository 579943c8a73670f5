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

MaybeError removeTree(const std::string& dir) {
  std::error_code ec;
  fs::remove_all(platform::fsPath(dir), ec);
  if (ec) return Error("remove " + dir + ": " + ec.message());
  return std::nullopt;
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
// have it run.
MaybeError preparePlansDir(const std::string& plans) {
  if (!platform::exists(plans)) {
    if (auto err = platform::mkdirAll(plans)) return base::wrap("plan trees", *err);
  }
  if (auto err = platform::checkTrusted(plans)) return base::wrap("plan trees", *err);
  return std::nullopt;
}

}  // namespace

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

base::Result<std::string> placeTree(const std::string& workdir, const std::string& planId,
                                    const std::string& commit, std::string_view archive) {
  if (auto err = preparePlansDir(platform::joinPath(workdir, "plans")))
    return std::unexpected(*err);
  std::string tree = treeDir(workdir, planId, commit);
  if (platform::exists(platform::joinPath(tree, kWorkflowFile))) return tree;
  const std::string partial = tree + ".unpack-" + uniqueSuffix();
  MaybeError err = removeTree(tree);
  if (!err) err = platform::makeDirs(partial, fs::perms(0755));
  if (!err) err = extractTarGz(archive, partial);
  if (!err) err = platform::renameReplacing(partial, tree);
  if (err) {
    removeTree(partial);
    return std::unexpected(*err);
  }
  return tree;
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
