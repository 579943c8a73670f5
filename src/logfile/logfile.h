// The local log of a service: the lines a personality writes to its standard error also go to a
// file of bounded size in the service's own directory, so that a service that cannot reach its
// server can still be diagnosed on the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "platform/fs.h"

namespace vorna::logfile {

// A log file is moved aside once it reaches this size: with the one older file kept beside it,
// the log takes at most about twice this much.
inline constexpr std::uint64_t kLogFileLimit = 4 * 1024 * 1024;

// The older file's name: path with this appended.
inline constexpr std::string_view kOlderLogSuffix = ".1";
std::string olderLogPath(std::string_view path);

// Appends lines with their time (UTC, to the second) to a file, held open between lines
// (platform::LogAppender: a regular file of this user in a trusted directory, created
// owner-only). A write that takes the file to `limit` or past it moves the file to olderLogPath
// (replacing the one there) and creates a new one. A line that cannot be written is dropped:
// the log never stops the work it describes. A move aside that fails is tried again at each
// further line. A file that is refused at the start, a new file refused at a rotation, or a file
// that reaches twice its limit without moving aside leaves the log without a file: error() says
// why. Thread-safe.
class LogFile {
 public:
  explicit LogFile(std::string path, std::uint64_t limit = kLogFileLimit);

  // Writes one line. Returns an error only from the write that lost the file, once, so that the
  // caller can say so where it still can.
  base::MaybeError write(std::string_view line);

  const std::string& path() const { return path_; }
  // Why the log has no file; none while it has one.
  base::MaybeError error() const;
  // How many lines could not be written.
  std::size_t dropped() const;

 private:
  std::string path_;
  std::uint64_t limit_;
  mutable std::mutex mu_;
  std::optional<platform::LogAppender> file_;  // guarded by mu_; none once refused or lost
  base::MaybeError error_;                     // guarded by mu_
  std::size_t dropped_ = 0;                    // guarded by mu_
};

// A stream buffer that passes everything on to `next` and hands each complete line to `log`.
// Text without a final line feed goes to the log when the buffer is destroyed. When the log
// loses its file, `next` is told why. Thread-safe.
class TeeLines : public std::streambuf {
 public:
  TeeLines(std::ostream& next, LogFile& log) : next_(next), log_(log) {}
  ~TeeLines() override;

  // The last complete line (empty before the first): what a personality that failed said last.
  std::string lastLine();

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  void take(std::string_view text);
  // One line to the log; a log that loses its file on it says so on next_.
  void logLine(std::string_view line);

  std::ostream& next_;
  LogFile& log_;
  std::mutex mu_;
  std::string pending_;
  std::string last_;
};

// The process streams with standard error copied to the log file at `path`; without a path,
// the streams as they are. A log file that cannot be used is named on standard error, with why
// and the fix, and standard error goes on alone.
class LoggedIo {
 public:
  LoggedIo(base::Io& io, std::string_view path);
  LoggedIo(const LoggedIo&) = delete;
  LoggedIo& operator=(const LoggedIo&) = delete;

  base::Io& io() { return io_; }
  // TeeLines::lastLine of the log; empty without one.
  std::string lastLine();

 private:
  std::unique_ptr<LogFile> log_;
  std::unique_ptr<TeeLines> tee_;
  std::unique_ptr<std::ostream> err_;
  base::Io io_;
};

// The last `lines` lines of the log at path, taking the older file's end first when the current
// file holds fewer. An error for which platform::isNotFound holds when neither file exists.
base::Result<std::string> tailLog(std::string_view path, std::size_t lines);

}  // namespace vorna::logfile
