#include "plan/archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <system_error>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "platform/fs.h"
#include "platform/platform.h"

namespace vorna::plan {

namespace {

namespace fs = std::filesystem;
using base::Error;
using base::MaybeError;

// Archive names and reader messages are outside text: messages quote them this long at most.
constexpr std::size_t kExcerpt = 200;
constexpr std::size_t kCopyBuffer = 256 << 10;

struct ReaderFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Reader = std::unique_ptr<archive, ReaderFree>;

Error readerError(archive* a) {
  const char* msg = archive_error_string(a);
  return Error("archive: " + base::excerpt(msg ? msg : "unreadable archive", kExcerpt));
}

Error pathError(std::string_view op, const std::string& path, const std::error_code& ec) {
  return Error(std::string(op) + " " + base::excerpt(path, kExcerpt) + ": " + ec.message());
}

// What one call writes, so that a failure can take it back.
class Unpacker {
 public:
  explicit Unpacker(std::string root)
      : root_(std::move(root)), sep_(static_cast<char>(fs::path::preferred_separator)) {
    prefix_ = root_;
    if (prefix_.empty() || prefix_.back() != sep_) prefix_ += sep_;
  }

  MaybeError unpack(std::string_view data);

  // Removes what unpack created, newest first: files, then the directories they were in.
  void undo() {
    std::error_code ec;
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) fs::remove(*it, ec);
    created_.clear();
  }

 private:
  bool inside(const std::string& path) const { return base::hasPrefix(path, prefix_); }
  bool insideOrRoot(const std::string& path) const { return path == root_ || inside(path); }

  MaybeError checkName(const std::string& name, const std::string& target);
  MaybeError makeDirs(const std::string& dir);
  MaybeError writeFile(archive* a, const std::string& path, std::int64_t size);

  // Created entries leave group and other write out, as modes 0755 and 0644 do.
  void created(const fs::path& p) {
    created_.push_back(p);
    std::error_code ec;
    fs::permissions(p, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove,
                    ec);
  }

  std::string root_;
  std::string prefix_;  // root_ and a separator: what every path inside it begins with
  char sep_;
  std::vector<fs::path> created_;
  int dirs_ = 0;  // directories created so far
  // The entries written so far by the key under which the system compares their names.
  std::map<std::string, std::string> names_;
  std::vector<char> buf_;
};

// An entry the system cannot hold under its own name is refused rather than written somewhere
// else: on Windows "aux" would open a device, "a:b" a stream of another file, "x." would be "x",
// and "A.txt" and "a.txt" would be one file, the second overwriting the first.
MaybeError Unpacker::checkName(const std::string& name, const std::string& target) {
  auto entry = [](const std::string& n) { return base::quote(base::excerpt(n, kExcerpt)); };
  if (auto why = platform::nameProblem(name)) {
    return Error("archive entry " + entry(name) + ": " + *why);
  }
  const auto [it, added] = names_.try_emplace(platform::fileNameKey(target), name);
  if (!added && platform::cleanPath(it->second) != platform::cleanPath(name)) {
    return Error("archive entries " + entry(it->second) + " and " + entry(name) +
                 ": names that differ only in case are one file here");
  }
  return std::nullopt;
}

// dir and its missing parents. A symbolic link below the root is never followed: the archive
// cannot make one, so it was put there by someone else.
MaybeError Unpacker::makeDirs(const std::string& dir) {
  const fs::path p = platform::fsPath(dir);
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  if (st.type() != fs::file_type::not_found) {
    if (ec) return pathError("mkdir", dir, ec);
    // By the entry's own attributes (platform::isLink): on Windows the status does not tell a
    // junction or a symbolic link from the directory it leads to.
    const bool link = platform::isLink(dir);
    if (!link && fs::is_directory(st)) return std::nullopt;
    if (link && !inside(dir) && fs::is_directory(fs::status(p, ec))) return std::nullopt;
    return Error("mkdir " + base::excerpt(dir, kExcerpt) +
                 (link ? ": is a symbolic link" : ": not a directory"));
  }
  const std::string parent = platform::dirName(dir);
  if (parent != dir && parent != ".") {
    if (auto err = makeDirs(parent)) return err;
  }
  // Each costs an inode and a name in the tree, whatever made it: the archive's own directory
  // entries and the parents of its files count alike.
  if (dirs_ >= kMaxArchiveDirs) return Error("too many directories");
  if (fs::create_directory(p, ec)) {
    ++dirs_;
    created(p);
  } else if (ec) {
    return pathError("mkdir", dir, ec);
  }
  return std::nullopt;
}

MaybeError Unpacker::writeFile(archive* a, const std::string& path, std::int64_t size) {
  if (auto err = makeDirs(platform::dirName(path))) return err;
  const fs::path p = platform::fsPath(path);
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  if (platform::isLink(path)) {
    return Error("open " + base::excerpt(path, kExcerpt) + ": is a symbolic link");
  }
  const bool existed = st.type() != fs::file_type::not_found;
  // The stream keeps no error code of its own; errno still holds the cause (a full disk, say).
  auto failed = [&path](std::string_view op) {
    return pathError(op, path, std::error_code(errno ? errno : EIO, std::generic_category()));
  };
  errno = 0;
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  if (!out) return failed("open");
  if (!existed) created(p);
  if (buf_.empty()) buf_.resize(kCopyBuffer);
  // Tar data cannot run past the declared size; reading no more than it keeps that so.
  for (std::int64_t left = size; left > 0;) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(left, buf_.size()));
    la_ssize_t n = archive_read_data(a, buf_.data(), want);
    if (n < 0) return readerError(a);
    if (n == 0) break;
    errno = 0;
    if (!out.write(buf_.data(), n)) return failed("write");
    left -= n;
  }
  errno = 0;
  out.close();
  if (!out) return failed("write");
  return std::nullopt;
}

MaybeError Unpacker::unpack(std::string_view data) {
  // Checked here because the tar reader would also take an archive that is not compressed.
  if (data.size() < 3 || data.substr(0, 3) != std::string_view("\x1f\x8b\x08", 3)) {
    return Error("archive: gzip: invalid header");
  }
  Reader a(archive_read_new());
  if (!a) return Error("archive: out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), data.data(), data.size()) != ARCHIVE_OK) {
    return readerError(a.get());
  }
  int files = 0;
  std::int64_t total = 0;
  for (bool first = true;; first = false) {
    archive_entry* e = nullptr;
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) return std::nullopt;
    if (r < ARCHIVE_WARN) return readerError(a.get());
    if (first && archive_filter_code(a.get(), 0) != ARCHIVE_FILTER_GZIP) {
      return Error("archive: gzip: invalid header");
    }
    // Skipping an entry still inflates its data, so even skipped entries count here.
    const std::int64_t size = archive_entry_size(e);
    if (size < 0) return Error("archive: negative entry size");
    if (archive_filter_bytes(a.get(), 0) > kMaxArchiveStream - size) {
      return Error("archive too large");
    }

    const char* raw = archive_entry_pathname_utf8(e);
    if (!raw) raw = archive_entry_pathname(e);
    const std::string name = raw ? raw : "";
    if (platform::isAbsolutePath(name) || name.find("..") != std::string::npos) continue;
    const std::string target = platform::joinPath(root_, name);
    if (!insideOrRoot(target)) continue;

    const auto type = archive_entry_filetype(e);
    const bool dir = type == AE_IFDIR;
    // A hard link reads as a regular file that names another entry.
    if (!dir && (type != AE_IFREG || archive_entry_hardlink(e) != nullptr)) continue;
    if (auto err = checkName(name, target)) return err;
    if (dir) {
      if (auto err = makeDirs(target)) return err;
      continue;
    }
    if (++files > kMaxArchiveFiles) return Error("too many files");
    total += size;
    if (total > kMaxArchiveBytes) return Error("archive too large");
    if (auto err = writeFile(a.get(), target, size)) return err;
  }
}

}  // namespace

MaybeError extractTarGz(std::string_view archive, const std::string& dest) {
  Unpacker u(platform::cleanPath(dest));
  auto err = u.unpack(archive);
  if (err) u.undo();
  return err;
}

}  // namespace vorna::plan
