#include "base/error.h"

namespace vorna::base {

Error Error::sentinel(std::string message) {
  Error e(std::move(message));
  e.id_ = std::make_shared<const int>(0);
  return e;
}

Error Error::withCause(std::string message, const Error& cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error wrap(std::string_view context, const Error& err) {
  std::string msg(context);
  msg += ": ";
  msg += err.message();
  return Error::withCause(std::move(msg), err);
}

bool is(const Error& err, const Error& target) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (target.id_) {
      if (e->id_ == target.id_) return true;
    } else if (!e->id_ && e->msg_ == target.msg_) {
      return true;
    }
  }
  return false;
}

}  // namespace vorna::base
