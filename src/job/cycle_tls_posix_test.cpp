// One job cycle against a middleware that speaks HTTPS with a certificate from a private CA.
#include <gtest/gtest.h>

#include "job/cycle.h"
#include "support/agent_fixture.h"
#include "support/tls_certs.h"

namespace vorna::agent {
namespace {

class CycleTlsTest : public testing::AgentTest {
 protected:
  void SetUp() override {
    AgentTest::SetUp();
    ASSERT_TRUE(ca.ok());
    ASSERT_TRUE(ca.writeCert(tmp / "ca.pem"));
    ASSERT_TRUE(ca.issue({"IP:127.0.0.1"}, tmp / "mw.pem", tmp / "mw.key"));
    // The same middleware, its agents and queues kept, now behind TLS.
    mw.stop();
    ASSERT_FALSE(mw.start("127.0.0.1", 0, {.certFile = tmp / "mw.pem", .keyFile = tmp / "mw.key"}));
    client.ServerURL = mw.baseUrl();
    for (const char* name :
         {"SSL_CERT_DIR", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      env.unset(name);
    }
    env.set("SSL_CERT_FILE", tmp / "ca.pem");
  }

  testing::TestCA ca{"vorna test CA"};
  testing::ScopedEnv env;
};

TEST_F(CycleTlsTest, SignedJobRoundTripOverTls) {
  ASSERT_TRUE(client.ServerURL.starts_with("https://127.0.0.1:"));
  std::string id = mw.enqueueJob(creds.id, {{"planId", "plan-1"},
                                            {"planVersion", "v3"},
                                            {"repositoryCommit", "abc123"},
                                            {"planTitle", "Over TLS"},
                                            {"steps", {"echo secure"}}});
  EXPECT_FALSE(Cycle(client, ctx, tmp.path()));
  auto results = mw.results();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0]["executionId"], id);
  EXPECT_EQ(results[0]["steps"][0]["output"], "secure\n");
  // Poll, kill switch, start signal and status checks all reached the middleware.
  EXPECT_EQ(mw.requestsMatching("GET", "/ops/kill").size(), 1u);
  EXPECT_EQ(mw.requestsMatching("POST", ".*/executions/" + id + "/start").size(), 1u);

  // Without the CA, the agent refuses the middleware's certificate.
  env.unset("SSL_CERT_FILE");
  mw.enqueueJob(creds.id, {{"steps", {"echo never"}}});
  auto err = Cycle(client, ctx, tmp.path());
  ASSERT_TRUE(err);
  EXPECT_NE(err->message().find("TLS: certificate verify failed for host 127.0.0.1"),
            std::string::npos)
      << err->message();
  EXPECT_EQ(mw.results().size(), 1u);
}

}  // namespace
}  // namespace vorna::agent
