#include "mw/enroll.h"

#include "base/json.h"

namespace vorna::mw {

base::Result<EnrollResp> decodeEnrollResp(std::string_view body) {
  auto obj = base::parseObject(body);
  if (!obj) return base::fail(obj.error());
  EnrollResp r;
  for (auto [key, field] : {std::pair{"agentId", &r.AgentID}, std::pair{"token", &r.Token},
                            std::pair{"secret", &r.Secret}}) {
    if (auto err = base::readField(*obj, key, *field)) return base::fail(*err);
  }
  return r;
}

}  // namespace vorna::mw
