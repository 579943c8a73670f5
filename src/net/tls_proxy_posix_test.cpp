// The client at the network's edge: whom it trusts for TLS and which proxy it takes, against a
// TLS server with a CA made in the test and a forward-proxy stand-in, all on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <thread>

#include "net/http.h"
#include "support/forward_proxy.h"
#include "support/temp_env.h"
#include "support/tls_certs.h"

namespace vorna::net {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using vorna::testing::ForwardProxy;
using vorna::testing::ScopedEnv;
using vorna::testing::TempDir;
using vorna::testing::TestCA;

// A safety net for requests whose name resolution is expected to fail, never a wait.
constexpr auto kSafety = std::chrono::seconds(20);

// Every variable that changes where a request goes or whom it trusts, cleared so that a test
// starts from libcurl's defaults.
void clearNetEnv(ScopedEnv& env) {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                           "ALL_PROXY", "no_proxy", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
    env.unset(name);
  }
}

// A CA of the test's own, a certificate it issued for 127.0.0.1 and middleware.test, and an
// HTTPS server on loopback that serves with it. A second CA trusts nothing here.
class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clearNetEnv(env_);
    ASSERT_TRUE(ca_.ok());
    ASSERT_TRUE(otherCA_.ok());
    ASSERT_TRUE(ca_.writeCert(tmp_ / "ca.pem"));
    ASSERT_TRUE(otherCA_.writeCert(tmp_ / "other-ca.pem"));
    std::filesystem::create_directories(tmp_ / "certs");
    ASSERT_TRUE(ca_.writeCert(tmp_ / ("certs/" + ca_.hashedName())));
    ASSERT_TRUE(ca_.issue({"IP:127.0.0.1", "DNS:middleware.test"}, tmp_ / "server.pem",
                          tmp_ / "server.key"));

    svr_ = std::make_unique<httplib::SSLServer>((tmp_ / "server.pem").c_str(),
                                                (tmp_ / "server.key").c_str());
    ASSERT_TRUE(svr_->is_valid());
    svr_->Get("/hello", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("secure", "text/plain");
    });
    svr_->Get("/same", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/hello", 302);
    });
    // The same host and port, but plain HTTP.
    svr_->Get("/to-http", [this](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://127.0.0.1:" + std::to_string(port_) + "/hello", 302);
    });
    svr_->new_task_queue = [] { return new httplib::ThreadPool(4); };
    port_ = svr_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::jthread([this] { svr_->listen_after_bind(); });
  }

  void TearDown() override {
    if (svr_) svr_->stop();
    thread_ = {};
  }

  std::string url(const std::string& host, const std::string& path) const {
    return "https://" + host + ":" + std::to_string(port_) + path;
  }

  base::Result<Response> get(const std::string& u) {
    return Client::plain()->Do(base::Context::background(), {.url = u, .timeout = kSafety});
  }

  ScopedEnv env_;
  TempDir tmp_;
  TestCA ca_{"vorna test CA"};
  TestCA otherCA_{"unrelated CA"};
  std::unique_ptr<httplib::SSLServer> svr_;
  int port_ = 0;
  std::jthread thread_;
};

TEST_F(TlsTest, TrustsWhatSslCertFileAndDirNameInPlaceOfTheSystemStore) {
  struct Case {
    std::string name;
    std::string file, dir;  // SSL_CERT_FILE, SSL_CERT_DIR; "" leaves it unset
    std::string host;
    std::string error;  // what follows `Get "<url>": `; "" when the request succeeds
  };
  const std::string verifyFailed = "TLS: certificate verify failed for host ";
  const std::vector<Case> cases = {
      {"system store alone", "", "", "127.0.0.1", verifyFailed + "127.0.0.1: "},
      {"SSL_CERT_FILE", tmp_ / "ca.pem", "", "127.0.0.1", ""},
      {"SSL_CERT_DIR", "", tmp_ / "certs", "127.0.0.1", ""},
      {"SSL_CERT_FILE of another CA", tmp_ / "other-ca.pem", "", "127.0.0.1",
       verifyFailed + "127.0.0.1: "},
      {"either source may trust", tmp_ / "other-ca.pem", tmp_ / "certs", "127.0.0.1", ""},
      {"name not in the certificate", tmp_ / "ca.pem", "", "localhost",
       verifyFailed + "localhost: "},
      {"bundle missing", tmp_ / "missing.pem", "", "127.0.0.1",
       "TLS: cannot load the trusted certificates for host 127.0.0.1: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv trust;
    c.file.empty() ? trust.unset("SSL_CERT_FILE") : trust.set("SSL_CERT_FILE", c.file);
    c.dir.empty() ? trust.unset("SSL_CERT_DIR") : trust.set("SSL_CERT_DIR", c.dir);
    const std::string u = url(c.host, "/hello");
    auto res = get(u);
    if (c.error.empty()) {
      ASSERT_TRUE(res.has_value()) << res.error().message();
      EXPECT_EQ(res->body, "secure");
    } else {
      ASSERT_FALSE(res.has_value());
      EXPECT_THAT(res.error().message(), StartsWith("Get \"" + u + "\": " + c.error));
      EXPECT_FALSE(isRequestError(res.error()));
    }
  }
}

TEST_F(TlsTest, RedirectsStayOnHttps) {
  env_.set("SSL_CERT_FILE", tmp_ / "ca.pem");
  auto same = get(url("127.0.0.1", "/same"));
  ASSERT_TRUE(same.has_value()) << same.error().message();
  EXPECT_EQ(same->body, "secure");

  auto down = get(url("127.0.0.1", "/to-http"));
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().message(), "Get \"" + url("127.0.0.1", "/to-http") +
                                        "\": redirect to another origin \"http://127.0.0.1:" +
                                        std::to_string(port_) + "/hello\" refused");
}

TEST_F(TlsTest, HttpsThroughAProxyTunnel) {
  ForwardProxy proxy(port_);
  ASSERT_EQ(proxy.start(), "");
  env_.set("https_proxy", proxy.url());
  const std::string u = url("middleware.test", "/hello");

  env_.set("SSL_CERT_FILE", tmp_ / "ca.pem");
  auto res = get(u);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->body, "secure");
  ASSERT_EQ(proxy.seen().size(), 1u);
  EXPECT_EQ(proxy.seen()[0].requestLine,
            "CONNECT middleware.test:" + std::to_string(port_) + " HTTP/1.1");

  // The certificate is checked against the name asked for, through the tunnel too.
  env_.set("SSL_CERT_FILE", tmp_ / "other-ca.pem");
  auto refused = get(u);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(),
              StartsWith("Get \"" + u + "\": proxy \"" + proxy.url() +
                         "\": TLS: certificate verify failed for host middleware.test: "));
}

// A forward-proxy stand-in and requests to a name that only it answers for: a request that
// reaches it went through the proxy; one that goes direct fails to resolve.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clearNetEnv(env_);
    ASSERT_EQ(proxy_.start(), "");
  }

  base::Result<Response> get(const std::string& u) {
    return Client::plain()->Do(base::Context::background(), {.url = u, .timeout = kSafety});
  }

  ScopedEnv env_;
  ForwardProxy proxy_;
};

TEST_F(ProxyTest, VariablesDecideWhetherARequestGoesThroughTheProxy) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> env;
    std::string url;
    bool viaProxy;
  };
  const std::string p = proxy_.url();
  const std::string target = "http://middleware.invalid/x";
  const std::vector<Case> cases = {
      {"http_proxy", {{"http_proxy", p}}, target, true},
      {"HTTP_PROXY", {{"HTTP_PROXY", p}}, target, true},
      {"all_proxy", {{"all_proxy", p}}, target, true},
      {"ALL_PROXY", {{"ALL_PROXY", p}}, target, true},
      {"proxy without a scheme",
       {{"http_proxy", "127.0.0.1:" + std::to_string(proxy_.port())}},
       target,
       true},
      {"https_proxy is not for http", {{"https_proxy", p}}, target, false},
      {"nothing set", {}, target, false},
      {"no_proxy names the host",
       {{"http_proxy", p}, {"no_proxy", "middleware.invalid"}},
       target,
       false},
      {"NO_PROXY names the domain", {{"HTTP_PROXY", p}, {"NO_PROXY", ".invalid"}}, target, false},
      {"no_proxy *", {{"all_proxy", p}, {"no_proxy", "*"}}, target, false},
      {"no_proxy for another port",
       {{"http_proxy", p}, {"no_proxy", "middleware.invalid:8080"}},
       target,
       true},
      {"no_proxy for this port",
       {{"http_proxy", p}, {"no_proxy", "middleware.invalid:8080"}},
       "http://middleware.invalid:8080/x",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv vars;
    for (const auto& [name, value] : c.env) vars.set(name, value);
    proxy_.clear();
    auto res = get(c.url);
    if (c.viaProxy) {
      ASSERT_TRUE(res.has_value()) << res.error().message();
      EXPECT_EQ(res->body, "via proxy");
      ASSERT_EQ(proxy_.seen().size(), 1u);
      EXPECT_EQ(proxy_.seen()[0].requestLine, "GET " + c.url + " HTTP/1.1");
    } else {
      // The name resolves nowhere, so a direct request fails, and not at a proxy.
      ASSERT_FALSE(res.has_value());
      EXPECT_THAT(res.error().message(), StartsWith("Get \"" + c.url + "\": "));
      EXPECT_THAT(res.error().message(), Not(HasSubstr("proxy")));
      EXPECT_TRUE(proxy_.seen().empty());
    }
  }
}

TEST_F(ProxyTest, CredentialsGoToTheProxyAndNeverIntoErrors) {
  const std::string port = std::to_string(proxy_.port());
  env_.set("http_proxy", "http://user:s3cret@127.0.0.1:" + port);
  auto res = get("http://middleware.invalid/x");
  ASSERT_TRUE(res.has_value()) << res.error().message();
  ASSERT_EQ(proxy_.seen().size(), 1u);
  EXPECT_EQ(proxy_.seen()[0].proxyAuthorization, "Basic dXNlcjpzM2NyZXQ=");

  // A proxy that refuses connections.
  env_.set("http_proxy", "http://user:s3cret@127.0.0.1:1");
  auto failed = get("http://middleware.invalid/x");
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message(), StartsWith("Get \"http://middleware.invalid/x\": proxy "
                                                   "\"http://user:***@127.0.0.1:1\": "));
  EXPECT_THAT(failed.error().message(), HasSubstr("Couldn't connect to server"));
  EXPECT_THAT(failed.error().message(), Not(HasSubstr("s3cret")));
}

}  // namespace
}  // namespace vorna::net
