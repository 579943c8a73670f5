// How credentials are shown on screen: never in full.
#pragma once

#include <string>
#include <string_view>

namespace vorna::base {

// A token longer than 8 bytes shows its first 4 bytes and "…"; any other non-empty token shows
// as "********"; an empty one as nothing.
std::string maskToken(std::string_view token);

// Any non-empty secret shows as "********"; an empty one as nothing.
std::string maskSecret(std::string_view secret);

// The mask that replaces a credential inside log lines and error texts.
inline constexpr std::string_view kRedacted = "[REDACTED]";

// line with every occurrence of each non-empty credential replaced by kRedacted.
std::string redact(std::string_view line, std::string_view token, std::string_view secret);

}  // namespace vorna::base
