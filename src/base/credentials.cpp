#include "base/credentials.h"

#include "base/strings.h"

namespace vorna::base {

std::string maskToken(std::string_view token) {
  if (token.empty()) return {};
  if (token.size() > 8) return std::string(token.substr(0, 4)) + "\u2026";
  return "********";
}

std::string maskSecret(std::string_view secret) {
  return secret.empty() ? "" : "********";
}

std::string redact(std::string_view line, std::string_view token, std::string_view secret) {
  std::string out(line);
  // The longer credential first, so that one holding the other is masked whole.
  if (secret.size() > token.size()) std::swap(token, secret);
  if (!token.empty()) out = replaceAll(out, token, kRedacted);
  if (!secret.empty()) out = replaceAll(out, secret, kRedacted);
  return out;
}

}  // namespace vorna::base
