// The middleware's answer to an enrollment, as both personalities read it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorna::mw {

// An enrollment answer holds an id, a token and a secret.
inline constexpr std::size_t kMaxEnrollAnswer = 1 << 20;

struct EnrollResp {
  std::string AgentID;
  std::string Token;
  std::string Secret;
};

// The texts "agentId", "token" and "secret" of an enrollment answer; absent ones stay empty. A
// body that is not a JSON object, or a member of another type, is a decoding error.
base::Result<EnrollResp> decodeEnrollResp(std::string_view body);

}  // namespace vorna::mw
