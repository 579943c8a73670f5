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

// The mask that replaces the password of a URL's user information.
inline constexpr std::string_view kURLPasswordMask = "***";

// url with the password of its user information ("scheme://user:password@host…") replaced by
// kURLPasswordMask; a URL without one comes back unchanged.
std::string redactURL(std::string_view url);

// text with the user-information password of every URL in it masked as redactURL does: for log
// lines and error texts that quote URLs among other words.
std::string redactURLs(std::string_view text);

// line with every occurrence of each non-empty credential replaced by kRedacted.
std::string redact(std::string_view line, std::string_view token, std::string_view secret);

}  // namespace vorna::base
