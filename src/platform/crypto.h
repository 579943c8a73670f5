// The message authentication and the digest the job signature needs, from the system's crypto
// provider.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vorna::platform {

// HMAC-SHA-256 of message keyed with key (any length, empty included): the 32 raw bytes. An
// error only when the provider fails.
base::Result<std::string> hmacSha256(std::string_view key, std::string_view message);

// SHA-256 of data as 64 lower-case hex digits. An error only when the provider fails.
base::Result<std::string> sha256Hex(std::string_view data);

// n bytes from the system's cryptographic random source.
base::Result<std::string> randomBytes(std::size_t n);

// Whether a and b are equal, in time that depends only on their lengths.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace vorna::platform
