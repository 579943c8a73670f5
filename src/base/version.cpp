#include "base/version.h"

namespace vorna::base {

std::string_view Version() {
  return VORNA_VERSION;
}

}  // namespace vorna::base
