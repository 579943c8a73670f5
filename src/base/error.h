// Error values with an optional cause chain.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vorna::base {

// An error message plus the error it wraps, if any. Sentinel errors (those compared with `is`)
// are made with `Error::sentinel` and keep their identity through copies and wrapping.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : msg_(std::move(message)) {}

  // A distinguishable error: `is(wrap("job", e), e)` holds for it.
  static Error sentinel(std::string message);

  // An error whose message is `message` and whose cause is `cause` (the "%w" of a format).
  static Error withCause(std::string message, const Error& cause);

  const std::string& message() const { return msg_; }
  const Error* cause() const { return cause_.get(); }

 private:
  std::string msg_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const int> id_;  // set only on sentinels

  friend bool is(const Error& err, const Error& target);
};

// "context: message", keeping err as the cause.
Error wrap(std::string_view context, const Error& err);

// Whether err is target or wraps it. Sentinels compare by identity, other errors by message.
bool is(const Error& err, const Error& target);

template <class T>
using Result = std::expected<T, Error>;

// An operation without a value: nullopt on success.
using MaybeError = std::optional<Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error err) {
  return std::unexpected<Error>(std::move(err));
}

}  // namespace vorna::base
