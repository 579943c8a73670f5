// Which proxy a request goes through, decided from the variables operators set in the
// environment. Pure functions: the environment comes in through a lookup, so the rules are tested
// without a network.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vorna::net {

// Reads one environment variable; "" when it is unset.
using EnvLookup = std::function<std::string(std::string_view name)>;

// Where a request goes: what the proxy decision depends on.
struct Destination {
  std::string scheme{};  // "http" or "https"
  std::string host{};    // a name or an IP literal; IPv6 with or without brackets
  int port = 0;          // the port the request connects to (80 or 443 when the URL names none)
};

// The proxy URL for a request to dest, or "" to connect directly.
//
// Loopback destinations (localhost, 127.0.0.0/8, ::1) are always reached directly. Otherwise a
// destination that NO_PROXY names goes direct; the rest use, for an https destination,
// https_proxy or HTTPS_PROXY, for an http one http_proxy or HTTP_PROXY, and failing that
// all_proxy or ALL_PROXY. Of two spellings of one variable the lower-case one wins when both are
// set, as libcurl has it; an empty value counts as unset. A proxy given without a scheme is an
// http:// proxy.
std::string proxyFor(const Destination& dest, const EnvLookup& env);

// Whether a NO_PROXY value exempts host:port. Entries are separated by commas and white space:
//   *                   every destination
//   example.com         that name and every name below it
//   .example.com        only names below it (as does *.example.com)
//   192.0.2.7, fd00::1  that address (IPv6 with or without brackets)
//   10.0.0.0/8, fd00::/8  every address in the range
// An entry followed by ":port" applies to that port only ("[fd00::1]:8443" for IPv6). Names
// compare without regard to case and to a trailing dot; an address host matches only address
// and range entries. Entries that cannot be read are skipped.
bool noProxyMatches(std::string_view noProxy, std::string_view host, int port);

// Whether host is this machine's loopback: localhost, 127.0.0.0/8 or ::1 (brackets allowed).
bool isLoopbackHost(std::string_view host);

}  // namespace vorna::net
