// Client::logf and its format string: included by the sources that format log lines.
#pragma once

#include <fmt/format.h>

#include <utility>

#include "session/client.h"

namespace vorna::agent {

template <class... Args>
struct LogFormat {
  // Checks the format string against the arguments when compiled, as fmt::format does.
  template <class S>
  consteval LogFormat(const S& s) : str(s) {}
  fmt::format_string<Args...> str;
};

template <class... Args>
void Client::logf(std::type_identity_t<LogFormat<Args...>> format, Args&&... args) {
  logLine(fmt::format(format.str, std::forward<Args>(args)...));
}

}  // namespace vorna::agent
