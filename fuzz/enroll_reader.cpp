// Enrollment answers come from the middleware: any bytes must give the credentials or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mw/enroll.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)vorna::mw::decodeEnrollResp(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
