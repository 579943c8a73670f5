#include "logfile/logfile.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <vector>

#include "platform/fs.h"

namespace vorna::logfile {

namespace {

std::string timestamp() {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(t));
}

// Reading a log back is bounded: the tail never needs more than the two files can hold.
constexpr std::size_t kMaxLogRead = 2 * kLogFileLimit + 64 * 1024;

// The lines of text, each without its line feed.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    lines.push_back(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return lines;
}

}  // namespace

std::string olderLogPath(std::string_view path) {
  return std::string(path) + std::string(kOlderLogSuffix);
}

LogFile::LogFile(std::string path, std::uint64_t limit) : path_(std::move(path)), limit_(limit) {
  auto file = platform::LogAppender::open(path_);
  if (file) {
    file_.emplace(std::move(*file));
  } else {
    error_ = file.error();
  }
}

base::MaybeError LogFile::write(std::string_view line) {
  std::string text = timestamp() + " " + std::string(line);
  if (text.empty() || text.back() != '\n') text += '\n';
  std::lock_guard lock(mu_);
  if (!file_) {
    ++dropped_;
    return std::nullopt;
  }
  const auto size = file_->append(text);
  if (!size) {
    ++dropped_;
    return std::nullopt;
  }
  if (*size < limit_) return std::nullopt;
  auto err = file_->rotate(kOlderLogSuffix);
  // A move aside that failed (a virus scanner or a reader of the older file may hold it for a
  // moment) is tried again at the next line, until the file has twice its bound; one whose new
  // file was refused has nothing left to write to.
  if (!err || (file_->isOpen() && *size < 2 * limit_)) return std::nullopt;
  file_.reset();
  error_ = err;
  return err;
}

base::MaybeError LogFile::error() const {
  std::lock_guard lock(mu_);
  return error_;
}

std::size_t LogFile::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

TeeLines::~TeeLines() {
  std::lock_guard lock(mu_);
  if (!pending_.empty()) logLine(pending_);
}

void TeeLines::logLine(std::string_view line) {
  if (auto lost = log_.write(line)) {
    next_ << "log file given up, logging to standard error only: " << lost->message() << "\n";
  }
}

void TeeLines::take(std::string_view text) {
  std::lock_guard lock(mu_);
  next_.write(text.data(), static_cast<std::streamsize>(text.size()));
  pending_.append(text);
  std::size_t start = 0;
  for (std::size_t nl = pending_.find('\n'); nl != std::string::npos;
       nl = pending_.find('\n', start)) {
    last_ = pending_.substr(start, nl - start);
    logLine(last_);
    start = nl + 1;
  }
  pending_.erase(0, start);
  // A writer that never ends its line cannot make the buffer grow without end.
  if (pending_.size() > kLogFileLimit) {
    logLine(pending_);
    pending_.clear();
  }
}

std::string TeeLines::lastLine() {
  std::lock_guard lock(mu_);
  return last_;
}

TeeLines::int_type TeeLines::overflow(int_type ch) {
  if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
  const char c = traits_type::to_char_type(ch);
  take(std::string_view(&c, 1));
  return ch;
}

std::streamsize TeeLines::xsputn(const char* s, std::streamsize n) {
  take(std::string_view(s, static_cast<std::size_t>(n)));
  return n;
}

int TeeLines::sync() {
  std::lock_guard lock(mu_);
  // A service has no standard error: that stream's failure must not stop the log.
  next_.flush();
  return 0;
}

LoggedIo::LoggedIo(base::Io& io, std::string_view path)
    : log_(path.empty() ? nullptr : std::make_unique<LogFile>(std::string(path))),
      tee_(log_ ? std::make_unique<TeeLines>(io.err, *log_) : nullptr),
      err_(tee_ ? std::make_unique<std::ostream>(tee_.get()) : nullptr),
      io_{.in = io.in,
          .out = io.out,
          .err = err_ ? *err_ : io.err,
          .inIsCharDevice = io.inIsCharDevice} {
  if (!log_) return;
  if (auto err = log_->error()) {
    io.err << "log file refused, logging to standard error only: " << err->message() << "\n";
  }
}

std::string LoggedIo::lastLine() {
  return tee_ ? tee_->lastLine() : std::string();
}

base::Result<std::string> tailLog(std::string_view path, std::size_t lines) {
  std::vector<std::string_view> all;
  std::string texts[2];
  bool any = false;
  // The older file first: its lines come before the current file's.
  const std::string paths[2] = {olderLogPath(path), std::string(path)};
  for (int i = 0; i < 2; ++i) {
    auto data = platform::readFile(paths[i], kMaxLogRead);
    if (!data) {
      if (platform::isNotFound(data.error())) continue;
      return base::fail(data.error());
    }
    any = true;
    texts[i] = std::move(*data);
    for (auto line : splitLines(texts[i])) all.push_back(line);
  }
  if (!any) return base::fail(base::wrap(std::string(path), platform::errNotFound()));
  std::string out;
  for (std::size_t i = all.size() > lines ? all.size() - lines : 0; i < all.size(); ++i) {
    out.append(all[i]).append("\n");
  }
  return out;
}

}  // namespace vorna::logfile
