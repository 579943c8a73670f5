// Test support: gzip-compressed tar archives built in memory, with whatever names, entry types
// and declared sizes a test needs (unsafe ones included).
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/host.h"

namespace vorna::testing {

enum class TarType { File, Dir, Symlink, Hardlink, CharDev, Fifo };

struct TarEntry {
  std::string name;
  TarType type = TarType::File;
  std::string content{};  // a file's data; the target of a link
  // The size the header declares for a file, when it differs from the content's: the writer
  // pads the data with zero bytes up to it.
  std::optional<std::int64_t> size{};
};

// The archive (pax) holding the entries in order, gzip-compressed unless gzip is false.
inline std::string makeTar(const std::vector<TarEntry>& entries, bool gzip) {
  struct WriterFree {
    void operator()(archive* a) const { archive_write_free(a); }
  };
  struct EntryFree {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
  };
  std::string out;
  std::unique_ptr<archive, WriterFree> a(archive_write_new());
  auto check = [&](la_ssize_t r) {
    if (r < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(a.get()));
  };
  if (gzip) check(archive_write_add_filter_gzip(a.get()));
  check(archive_write_set_format_pax_restricted(a.get()));
  check(archive_write_set_bytes_in_last_block(a.get(), 1));
  auto append = [](archive*, void* data, const void* buf, std::size_t n) -> la_ssize_t {
    static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  check(archive_write_open(a.get(), &out, nullptr, append, nullptr));
  for (const auto& t : entries) {
    std::unique_ptr<archive_entry, EntryFree> e(archive_entry_new());
    // The names are UTF-8. On Windows the plain setter would read them in the code page of the
    // moment; elsewhere the UTF-8 setter needs a UTF-8 C locale, which the tests do not set.
    if (platform::hostOS() == "windows") {
      archive_entry_set_pathname_utf8(e.get(), t.name.c_str());
    } else {
      archive_entry_set_pathname(e.get(), t.name.c_str());
    }
    archive_entry_set_mtime(e.get(), 1700000000, 0);
    switch (t.type) {
      case TarType::File:
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_perm(e.get(), 0644);
        archive_entry_set_size(e.get(),
                               t.size.value_or(static_cast<std::int64_t>(t.content.size())));
        break;
      case TarType::Dir:
        archive_entry_set_filetype(e.get(), AE_IFDIR);
        archive_entry_set_perm(e.get(), 0755);
        break;
      case TarType::Symlink:
        archive_entry_set_filetype(e.get(), AE_IFLNK);
        archive_entry_set_perm(e.get(), 0777);
        archive_entry_set_symlink(e.get(), t.content.c_str());
        break;
      case TarType::Hardlink:
        archive_entry_set_filetype(e.get(), AE_IFREG);
        archive_entry_set_perm(e.get(), 0644);
        archive_entry_set_hardlink(e.get(), t.content.c_str());
        break;
      case TarType::CharDev:
        archive_entry_set_filetype(e.get(), AE_IFCHR);
        archive_entry_set_perm(e.get(), 0666);
        archive_entry_set_rdevmajor(e.get(), 1);
        archive_entry_set_rdevminor(e.get(), 3);
        break;
      case TarType::Fifo:
        archive_entry_set_filetype(e.get(), AE_IFIFO);
        archive_entry_set_perm(e.get(), 0644);
        break;
    }
    check(archive_write_header(a.get(), e.get()));
    if (t.type == TarType::File && !t.content.empty()) {
      check(archive_write_data(a.get(), t.content.data(), t.content.size()));
    }
  }
  check(archive_write_close(a.get()));
  return out;
}

inline std::string makeTarGz(const std::vector<TarEntry>& entries) {
  return makeTar(entries, true);
}

// data gzip-compressed as it is, with no tar framing.
inline std::string gzipBytes(const std::string& data) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_raw(a);
  auto append = [](archive*, void* sink, const void* buf, std::size_t n) -> la_ssize_t {
    static_cast<std::string*>(sink)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  archive_write_open(a, &out, nullptr, append, nullptr);
  archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "data");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_size(e, static_cast<std::int64_t>(data.size()));
  archive_write_header(a, e);
  archive_write_data(a, data.data(), data.size());
  archive_entry_free(e);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace vorna::testing
