#include "net/proxy.h"

#include <array>
#include <cstdint>
#include <optional>

#include "base/strings.h"

namespace vorna::net {

namespace {

// An IP address; IPv4 is held in its IPv4-mapped IPv6 form (::ffff:a.b.c.d).
using Addr = std::array<std::uint8_t, 16>;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Dotted quad only: four decimal parts of at most three digits, no leading zeros.
std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  std::size_t i = 0;
  for (std::size_t part = 0; part < out.size(); ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
    const std::size_t start = i;
    int v = 0;
    while (i < s.size() && isDigit(s[i]) && i - start < 3) v = v * 10 + (s[i++] - '0');
    if (i == start || v > 255 || (s[start] == '0' && i - start > 1)) return std::nullopt;
    out[part] = static_cast<std::uint8_t>(v);
  }
  if (i != s.size()) return std::nullopt;
  return out;
}

std::optional<Addr> parseIPv6(std::string_view s) {
  std::array<std::uint16_t, 8> groups{};
  std::size_t n = 0;
  std::optional<std::size_t> gap;  // where "::" stands among the groups
  std::size_t i = 0;
  if (s.starts_with("::")) {
    gap = 0;
    i = 2;
  } else if (s.starts_with(":")) {
    return std::nullopt;
  }
  while (i < s.size()) {
    const auto segEnd = s.find(':', i);
    const auto seg = s.substr(i, segEnd == std::string_view::npos ? s.size() - i : segEnd - i);
    if (seg.find('.') != std::string_view::npos) {
      // An IPv4 tail takes the last two groups.
      auto v4 = parseIPv4(seg);
      if (!v4 || segEnd != std::string_view::npos || n > 6) return std::nullopt;
      groups[n++] = static_cast<std::uint16_t>((*v4)[0] << 8 | (*v4)[1]);
      groups[n++] = static_cast<std::uint16_t>((*v4)[2] << 8 | (*v4)[3]);
      break;
    }
    if (seg.empty() || seg.size() > 4 || n == groups.size()) return std::nullopt;
    unsigned v = 0;
    for (char c : seg) {
      int h = hexValue(c);
      if (h < 0) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(h);
    }
    groups[n++] = static_cast<std::uint16_t>(v);
    if (segEnd == std::string_view::npos) break;
    i = segEnd + 1;
    if (i < s.size() && s[i] == ':') {
      if (gap) return std::nullopt;
      gap = n;
      ++i;
    } else if (i == s.size()) {
      return std::nullopt;  // a single trailing ':'
    }
  }
  if (gap ? n > 7 : n != 8) return std::nullopt;
  std::array<std::uint16_t, 8> full{};
  const std::size_t head = gap.value_or(n);
  for (std::size_t k = 0; k < head; ++k) full[k] = groups[k];
  for (std::size_t k = head; k < n; ++k) full[8 - (n - k)] = groups[k];
  Addr out{};
  for (std::size_t k = 0; k < full.size(); ++k) {
    out[2 * k] = static_cast<std::uint8_t>(full[k] >> 8);
    out[2 * k + 1] = static_cast<std::uint8_t>(full[k] & 0xff);
  }
  return out;
}

struct IP {
  Addr addr{};
  bool v4 = false;
};

// An IP literal: dotted IPv4, or IPv6 with or without brackets (a zone after '%' is ignored).
std::optional<IP> parseIP(std::string_view s) {
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  if (s.find(':') != std::string_view::npos) {
    s = s.substr(0, s.find('%'));
    auto a = parseIPv6(s);
    if (!a) return std::nullopt;
    return IP{.addr = *a, .v4 = false};
  }
  auto v4 = parseIPv4(s);
  if (!v4) return std::nullopt;
  IP ip{.addr = {}, .v4 = true};
  ip.addr[10] = ip.addr[11] = 0xff;
  for (std::size_t k = 0; k < 4; ++k) ip.addr[12 + k] = (*v4)[k];
  return ip;
}

// Whether the first `bits` bits of a and prefix agree.
bool samePrefix(const Addr& a, const Addr& prefix, int bits) {
  for (std::size_t k = 0; bits > 0; ++k, bits -= 8) {
    const unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((a[k] & mask) != (prefix[k] & mask)) return false;
  }
  return true;
}

// A host as the rules compare it: lower case, no brackets, no trailing dot.
std::string normalHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  while (host.ends_with('.')) host.remove_suffix(1);
  return base::asciiLower(host);
}

// "1".."65535"; 0 when the text is not such a port.
int parsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return 0;
  int v = 0;
  for (char c : s) {
    if (!isDigit(c)) return 0;
    v = v * 10 + (c - '0');
  }
  return v <= 65535 ? v : 0;
}

// Whether one NO_PROXY entry (lower case, trimmed, not "*") exempts the destination.
bool entryMatches(std::string_view entry, const std::string& host, const std::optional<IP>& hostIP,
                  int port) {
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    auto net = parseIP(entry.substr(0, slash));
    auto bitsText = entry.substr(slash + 1);
    if (!net || !hostIP || bitsText.empty() || bitsText.size() > 3) return false;
    int bits = 0;
    for (char c : bitsText) {
      if (!isDigit(c)) return false;
      bits = bits * 10 + (c - '0');
    }
    if (bits > (net->v4 ? 32 : 128)) return false;
    return samePrefix(hostIP->addr, net->addr, net->v4 ? bits + 96 : bits);
  }

  std::string_view name = entry;
  int entryPort = 0;
  if (entry.starts_with('[')) {
    auto close = entry.find(']');
    if (close == std::string_view::npos) return false;
    name = entry.substr(1, close - 1);
    auto rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':' || (entryPort = parsePort(rest.substr(1))) == 0) return false;
    }
  } else if (auto colon = entry.find(':'); colon != std::string_view::npos &&
                                           entry.find(':', colon + 1) == std::string_view::npos) {
    name = entry.substr(0, colon);
    if ((entryPort = parsePort(entry.substr(colon + 1))) == 0) return false;
  }
  if (entryPort != 0 && entryPort != port) return false;

  if (auto ip = parseIP(name)) return hostIP && hostIP->addr == ip->addr;
  if (hostIP) return false;

  while (name.ends_with('.')) name.remove_suffix(1);
  if (name.starts_with("*.")) name.remove_prefix(1);
  if (name.empty()) return false;
  if (name.front() == '.') return host.size() > name.size() && host.ends_with(name);
  return host == name || (host.size() > name.size() && host.ends_with(name) &&
                          host[host.size() - name.size() - 1] == '.');
}

// The first of the variables that holds something, trimmed.
std::string firstSet(const EnvLookup& env, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    std::string value(base::trimSpace(env(name)));
    if (!value.empty()) return value;
  }
  return "";
}

}  // namespace

bool isLoopbackHost(std::string_view host) {
  const std::string h = normalHost(host);
  if (h == "localhost") return true;
  auto ip = parseIP(h);
  if (!ip) return false;
  static constexpr Addr kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr Addr kMapped127 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 0};
  return ip->addr == kLoopback6 || samePrefix(ip->addr, kMapped127, 104);
}

bool noProxyMatches(std::string_view noProxy, std::string_view host, int port) {
  const std::string h = normalHost(host);
  const std::optional<IP> hostIP = parseIP(h);
  std::size_t i = 0;
  while (i < noProxy.size()) {
    const auto end = noProxy.find_first_of(", \t\r\n", i);
    const auto raw =
        noProxy.substr(i, end == std::string_view::npos ? noProxy.size() - i : end - i);
    i = end == std::string_view::npos ? noProxy.size() : end + 1;
    if (raw.empty()) continue;
    const std::string entry = base::asciiLower(raw);
    if (entry == "*" || entryMatches(entry, h, hostIP, port)) return true;
  }
  return false;
}

std::string proxyFor(const Destination& dest, const EnvLookup& env) {
  if (isLoopbackHost(dest.host)) return "";
  if (noProxyMatches(firstSet(env, {"no_proxy", "NO_PROXY"}), dest.host, dest.port)) return "";
  std::string proxy = base::asciiLower(dest.scheme) == "https"
                          ? firstSet(env, {"https_proxy", "HTTPS_PROXY"})
                          : firstSet(env, {"http_proxy", "HTTP_PROXY"});
  if (proxy.empty()) proxy = firstSet(env, {"all_proxy", "ALL_PROXY"});
  if (proxy.empty()) return "";
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace vorna::net
