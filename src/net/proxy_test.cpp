#include "net/proxy.h"

#include <gtest/gtest.h>

#include <map>

namespace vorna::net {
namespace {

TEST(NoProxy, MatchesNamesAddressesRangesAndPorts) {
  struct Case {
    std::string noProxy;
    std::string host;
    int port;
    bool want;
  };
  const std::vector<Case> cases = {
      {"", "a.example.com", 80, false},
      {"*", "anything.test", 443, true},
      {"other.test, *", "anything.test", 443, true},
      // A name covers itself and what lies below it, on a label boundary.
      {"example.com", "example.com", 80, true},
      {"example.com", "a.example.com", 80, true},
      {"example.com", "b.a.example.com", 443, true},
      {"example.com", "notexample.com", 80, false},
      {"example.com", "example.com.evil.test", 80, false},
      // A leading dot (or "*.") covers only what lies below.
      {".example.com", "a.example.com", 80, true},
      {".example.com", "example.com", 80, false},
      {"*.example.com", "a.example.com", 80, true},
      {"*.example.com", "example.com", 80, false},
      // Case and a trailing dot do not matter.
      {"EXAMPLE.com", "a.Example.COM", 80, true},
      {"example.com.", "example.com", 80, true},
      {"example.com", "a.example.com.", 80, true},
      // Addresses and ranges.
      {"10.1.2.3", "10.1.2.3", 80, true},
      {"10.1.2.3", "10.1.2.30", 80, false},
      {"10.0.0.0/8", "10.200.3.4", 80, true},
      {"10.0.0.0/8", "11.0.0.1", 80, false},
      {"192.168.1.0/24", "192.168.1.77", 80, true},
      {"192.168.1.0/24", "192.168.2.1", 80, false},
      {"172.16.0.0/12", "172.31.255.255", 80, true},
      {"172.16.0.0/12", "172.32.0.0", 80, false},
      {"0.0.0.0/0", "203.0.113.9", 80, true},
      {"fd00::/8", "[fd12:3456::1]", 443, true},
      {"fd00::/8", "fe80::1", 443, false},
      {"2001:db8::/32", "2001:db8:ffff::7", 443, true},
      {"2001:db8::/33", "2001:db8:8000::7", 443, false},
      {"fd00::1", "[fd00:0:0::1]", 443, true},
      {"[fd00::1]", "fd00::1", 443, true},
      {"10.0.0.0/8", "::ffff:10.1.1.1", 80, true},
      // A name entry never covers an address, nor an address entry a name.
      {"0.1", "10.0.0.1", 80, false},
      {"10.0.0.0/8", "ten.example", 80, false},
      // An entry with a port covers that port only.
      {"host.test:8080", "host.test", 8080, true},
      {"host.test:8080", "host.test", 80, false},
      {"10.0.0.0:8443", "10.0.0.0", 8443, true},
      {"[fd00::1]:8443", "fd00::1", 8443, true},
      {"[fd00::1]:8443", "fd00::1", 443, false},
      // Separators are commas and white space; unreadable entries are skipped.
      {"a.test, b.test  c.test\tmiddleware.test", "middleware.test", 80, true},
      {"[bad, 10.0.0.0/99, host:notaport, 1.2.3.4.5, middleware.test", "middleware.test", 80, true},
      {"[bad, 10.0.0.0/99, host:notaport, 1.2.3.4.5", "other.test", 80, false},
      {",,, ,", "middleware.test", 80, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.noProxy + " / " + c.host + ":" + std::to_string(c.port));
    EXPECT_EQ(noProxyMatches(c.noProxy, c.host, c.port), c.want);
  }
}

TEST(NoProxy, LoopbackHosts) {
  for (std::string host : {"localhost", "LOCALHOST.", "127.0.0.1", "127.1.2.3", "[::1]", "::1",
                           "0:0:0:0:0:0:0:1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(isLoopbackHost(host)) << host;
  }
  for (std::string host : {"128.0.0.1", "localhost.test", "mylocalhost", "::2", "[::]",
                           "127.0.0.1.example", "0.0.0.0"}) {
    EXPECT_FALSE(isLoopbackHost(host)) << host;
  }
}

TEST(ProxyFor, EnvironmentVariablesInTheirOrder) {
  using Env = std::map<std::string, std::string, std::less<>>;
  struct Case {
    std::string name;
    Env env;
    Destination dest;
    std::string want;
  };
  const Destination http{.scheme = "http", .host = "middleware.test", .port = 80};
  const Destination https{.scheme = "https", .host = "middleware.test", .port = 443};
  const std::vector<Case> cases = {
      {"nothing set", {}, http, ""},
      {"http_proxy for http", {{"http_proxy", "http://p:1"}}, http, "http://p:1"},
      {"http_proxy not for https", {{"http_proxy", "http://p:1"}}, https, ""},
      {"HTTP_PROXY in upper case", {{"HTTP_PROXY", "http://P:2"}}, http, "http://P:2"},
      {"lower case wins",
       {{"http_proxy", "http://lower:1"}, {"HTTP_PROXY", "http://upper:2"}},
       http,
       "http://lower:1"},
      {"empty counts as unset",
       {{"http_proxy", " "}, {"HTTP_PROXY", "http://upper:2"}},
       http,
       "http://upper:2"},
      {"https_proxy for https", {{"https_proxy", "http://s:3"}}, https, "http://s:3"},
      {"HTTPS_PROXY in upper case", {{"HTTPS_PROXY", "http://S:4"}}, https, "http://S:4"},
      {"https_proxy not for http", {{"https_proxy", "http://s:3"}}, http, ""},
      {"all_proxy for both", {{"all_proxy", "socks5h://a:5"}}, https, "socks5h://a:5"},
      {"ALL_PROXY in upper case", {{"ALL_PROXY", "http://A:6"}}, http, "http://A:6"},
      {"scheme's own before all_proxy",
       {{"all_proxy", "http://a:5"}, {"HTTP_PROXY", "http://P:2"}},
       http,
       "http://P:2"},
      {"all_proxy lower case wins",
       {{"all_proxy", "http://a:5"}, {"ALL_PROXY", "http://A:6"}},
       http,
       "http://a:5"},
      {"no scheme means http",
       {{"https_proxy", "user:pw@proxy.test:3128"}},
       https,
       "http://user:pw@proxy.test:3128"},
      {"no_proxy exempts", {{"http_proxy", "http://p:1"}, {"no_proxy", ".test"}}, http, ""},
      {"NO_PROXY exempts", {{"http_proxy", "http://p:1"}, {"NO_PROXY", "*"}}, http, ""},
      {"no_proxy lower case wins",
       {{"http_proxy", "http://p:1"}, {"no_proxy", "other.test"}, {"NO_PROXY", "*"}},
       http,
       "http://p:1"},
      {"no_proxy port is the effective one",
       {{"https_proxy", "http://p:1"}, {"no_proxy", "middleware.test:443"}},
       https,
       ""},
      {"loopback by name",
       {{"all_proxy", "http://p:1"}},
       {.scheme = "http", .host = "localhost", .port = 3100},
       ""},
      {"loopback IPv4",
       {{"all_proxy", "http://p:1"}},
       {.scheme = "https", .host = "127.3.2.1", .port = 443},
       ""},
      {"loopback IPv6",
       {{"all_proxy", "http://p:1"}},
       {.scheme = "http", .host = "[::1]", .port = 80},
       ""},
      {"other addresses are proxied",
       {{"all_proxy", "http://p:1"}},
       {.scheme = "http", .host = "192.0.2.1", .port = 80},
       "http://p:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lookup = [&](std::string_view name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    };
    EXPECT_EQ(proxyFor(c.dest, lookup), c.want);
  }
}

}  // namespace
}  // namespace vorna::net
