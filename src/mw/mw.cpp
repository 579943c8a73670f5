#include "mw/mw.h"

#include <cctype>

namespace vorna::mw {

const base::Error& errEnrollmentDeleted() {
  static const base::Error e =
      base::Error::sentinel("this enrollment was deleted \u2014 re-enroll");
  return e;
}

std::string trimBase(std::string_view server) {
  while (!server.empty() && server.back() == '/') server.remove_suffix(1);
  return std::string(server);
}

std::string agentURL(std::string_view server, std::string_view id, std::string_view token,
                     std::string_view path) {
  std::string url(server);
  url.append("/agent/").append(id).append("/").append(token).append(path);
  return url;
}

std::string queryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

base::MaybeError expectOK(std::string_view name, long status) {
  if (status == 200) return std::nullopt;
  if (status == 401) return base::wrap(name, errEnrollmentDeleted());
  return base::Error(std::string(name) + ": " + std::to_string(status));
}

base::Error statusError(std::string text, long status) {
  if (status == 401) return base::Error::withCause(std::move(text), errEnrollmentDeleted());
  return base::Error(std::move(text));
}

base::MaybeError expectWhole(std::string_view name, const net::Response& resp, std::size_t limit) {
  if (!resp.truncated) return std::nullopt;
  return base::Error(std::string(name) + ": answer larger than " + std::to_string(limit) +
                     " bytes");
}

base::MaybeError expectOK(std::string_view name, const net::Response& resp, std::size_t limit) {
  if (auto err = expectOK(name, resp.status)) return err;
  return expectWhole(name, resp, limit);
}

}  // namespace vorna::mw
