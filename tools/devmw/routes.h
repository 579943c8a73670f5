// What the route files of the development middleware share: the request a handler gets and the
// small answer and path helpers. Not part of the middleware's interface.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "devmw/server.h"

namespace vorna::devmw {

// A request on its way through a route. Agent and open routes run with the server's lock held
// (`lock`), so recording a request and its effect on the state are seen together; only waits
// release it. Admin routes run with it released: they go through the public methods, which take
// it themselves.
struct Server::Call {
  const httplib::Request& req;
  std::unique_lock<std::mutex>& lock;
  std::map<std::string, std::string> params;  // the route's "{name}" segments
  Agent* agent = nullptr;                     // set on agent routes
  // Runs, without the lock, when the answer did not reach the client whole (its connection
  // failed or was closed before or while it was written); set by routes whose answer hands
  // something out.
  std::function<void()> undelivered{};

  const std::string& param(const std::string& name) const { return params.at(name); }
};

inline Answer json(int status, const base::Json& v) {
  return Answer{.status = status, .body = base::encodeJson(v)};
}
inline Answer error(int status, std::string_view text) {
  return json(status, base::Json{{"error", std::string(text)}});
}
inline Answer ok() {
  return json(200, base::Json{{"ok", true}});
}

// The segments between slashes; "/a/b" gives "", "a", "b".
inline std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// The text member `key` of an object, or empty when absent or of another type.
template <base::JsonDocument J>
std::string stringField(const J& obj, std::string_view key) {
  std::string out;
  if (obj.is_object()) (void)base::readField(obj, key, out);
  return out;
}

// Compares credentials without telling through timing how much of them matched.
inline bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace vorna::devmw
