// Unpacking a plan's repository archive (gzip-compressed tar) into its tree directory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorna::plan {

// Regular files an archive may unpack; one more is "too many files".
inline constexpr int kMaxArchiveFiles = 64;
// Directories an unpack may create, those the archive lists and those made as the parents of
// its entries alike; one more is "too many directories".
inline constexpr int kMaxArchiveDirs = 256;
// The most the declared sizes of the unpacked regular files may add up to; more is "archive too
// large".
inline constexpr std::int64_t kMaxArchiveBytes = 4194304;
// The most tar data (headers and the data of every entry, skipped ones included) read from the
// decompressed stream; more is "archive too large" too. It bounds the time a small compressed
// archive can cost.
inline constexpr std::int64_t kMaxArchiveStream = 64 << 20;

// Unpacks the gzip-compressed tar archive into dest, within the limits above. Entries whose names
// are absolute, contain
// "..", or would land outside dest are skipped, as are entries other than regular files and
// directories (links, devices, FIFOs). Directories are made with mode 0755, files with 0644
// (both less the umask), a file that exists is truncated. Nothing is written through a symbolic
// link already inside dest: that is an error. Errors of the archive reader read
// "archive: <reason>".
//
// On any error every file and directory this call created is removed again, so a failed unpack
// never leaves a partial tree; what existed before is left (a file it truncated stays so).
base::MaybeError extractTarGz(std::string_view archive, const std::string& dest);

}  // namespace vorna::plan
