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

namespace {

// What ends an authority besides the end of the text: in a URL the first "/", "?" or "#"; inside
// running text also the first white space or quote.
constexpr std::string_view kURLAuthorityEnds = "/?#";
constexpr std::string_view kTextAuthorityEnds = "/?#\"' \t\r\n";

// The end of the authority that starts at `start`: the first of `stops` or the end of text.
std::size_t authorityEnd(std::string_view text, std::size_t start, std::string_view stops) {
  auto end = text.find_first_of(stops, start);
  return end == std::string_view::npos ? text.size() : end;
}

// Appends one authority to out with its password masked.
void appendAuthority(std::string& out, std::string_view authority) {
  auto at = authority.rfind('@');
  auto colon = authority.find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos || colon > at) {
    out += authority;
    return;
  }
  out += authority.substr(0, colon + 1);
  out += kURLPasswordMask;
  out += authority.substr(at);
}

std::string redactAll(std::string_view text, std::string_view authorityEnds) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (true) {
    auto sep = text.find("://", pos);
    if (sep == std::string_view::npos) break;
    std::size_t start = sep + 3;
    std::size_t end = authorityEnd(text, start, authorityEnds);
    out += text.substr(pos, start - pos);
    appendAuthority(out, text.substr(start, end - start));
    pos = end;
  }
  out += text.substr(pos);
  return out;
}

}  // namespace

std::string redactURLs(std::string_view text) {
  return redactAll(text, kTextAuthorityEnds);
}

std::string redactURL(std::string_view url) {
  return redactAll(url, kURLAuthorityEnds);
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
