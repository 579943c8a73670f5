// The client at the network's edge: whom it trusts for TLS, against a TLS server with a CA made
// in the test on loopback.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <thread>

#include "net/http.h"
#include "support/temp_env.h"
#include "support/tls_certs.h"

namespace vorna::net {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using vorna::testing::ScopedEnv;
using vorna::testing::TempDir;
using vorna::testing::TestCA;

// A safety net, never a wait.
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

}  // namespace
}  // namespace vorna::net
