#include "devmw/pack.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include "platform/fs.h"

namespace vorna::devmw {

namespace {

namespace fs = std::filesystem;

struct Entry {
  std::string name;  // relative, "/" between elements
  fs::path path;
  bool isDir;
};

}  // namespace

base::Result<std::string> packDirectory(const std::string& dir) {
  const fs::path root = platform::fsPath(dir);
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return std::unexpected(base::Error(dir + ": not a directory"));
  std::vector<Entry> entries;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto st = it->symlink_status(ec);
    if (ec) break;
    if (!fs::is_directory(st) && !fs::is_regular_file(st)) continue;
    const std::u8string name = it->path().lexically_relative(root).generic_u8string();
    entries.push_back(Entry{std::string(reinterpret_cast<const char*>(name.data()), name.size()),
                            it->path(), fs::is_directory(st)});
  }
  if (ec) return std::unexpected(base::Error(dir + ": " + ec.message()));
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });

  std::string out;
  std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(),
                                                            &archive_write_free);
  auto fail = [&](const std::string& what) {
    const char* msg = archive_error_string(a.get());
    return std::unexpected(
        base::Error("pack " + dir + ": " + what + (msg ? std::string(": ") + msg : "")));
  };
  auto write = [](archive*, void* data, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK ||
      archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(a.get(), 1) != ARCHIVE_OK ||
      archive_write_open(a.get(), &out, nullptr, write, nullptr) != ARCHIVE_OK) {
    return fail("open");
  }
  std::unique_ptr<archive_entry, decltype(&archive_entry_free)> e(archive_entry_new(),
                                                                  &archive_entry_free);
  for (const auto& entry : entries) {
    std::string content;
    if (!entry.isDir) {
      std::ifstream in(entry.path, std::ios::binary);
      content.assign(std::istreambuf_iterator<char>(in), {});
      if (!in.good() && !in.eof()) return fail("read " + entry.name);
    }
    archive_entry_clear(e.get());
    archive_entry_set_pathname_utf8(e.get(), entry.name.c_str());
    archive_entry_set_filetype(e.get(), entry.isDir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e.get(), entry.isDir ? 0755 : 0644);
    archive_entry_set_size(e.get(), static_cast<la_int64_t>(content.size()));
    if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK) return fail(entry.name);
    if (!content.empty() && archive_write_data(a.get(), content.data(), content.size()) !=
                                static_cast<la_ssize_t>(content.size())) {
      return fail(entry.name);
    }
  }
  if (archive_write_close(a.get()) != ARCHIVE_OK) return fail("close");
  return out;
}

}  // namespace vorna::devmw
