#include "net/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include "support/temp_env.h"

namespace vorna::net {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr auto kSafety = seconds(30);

// Runs f when the scope ends, so that a failed assertion cannot leave a thread blocked.
template <class F>
struct Finally {
  F f;
  ~Finally() { f(); }
};

struct Seen {
  std::string method;
  httplib::Headers headers;
  std::string body;
  int remotePort = -1;
};

std::string header(const Seen& s, const std::string& name, const std::string& def = "") {
  auto it = s.headers.find(name);
  return it == s.headers.end() ? def : it->second;
}

// A loopback server that records every request. "/hang" holds its reply until the test
// releases it (TearDown always does, so no handler outlives the test).
class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.headers, req.body, req.remote_port});
      }
      res.set_content("ok", "text/plain");
    };
    svr_.Get("/record", record);
    svr_.Post("/record", record);
    svr_.Put("/record", record);
    svr_.Patch("/record", record);
    svr_.Delete("/record", record);
    svr_.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("body-" + std::string(req.matches[1]), "text/plain");
    });
    svr_.Get(R"(/bytes/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "application/octet-stream");
    });
    auto hang = [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      ++entered_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return released_; });
      res.set_content("late", "text/plain");
    };
    svr_.Get("/hang", hang);
    svr_.Post("/hang", hang);
    // Answers with the status and Location the test chose (redirectTo).
    auto away = [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.status = awayStatus_;
      res.set_header("Location", awayLocation_);
    };
    svr_.Get("/away", away);
    svr_.Post("/away", away);
    svr_.Put("/away", away);
    svr_.Delete("/away", away);
    // /chain/N redirects N times before it answers.
    svr_.Get(R"(/chain/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int n = std::stoi(req.matches[1]);
      if (n == 0) {
        res.set_content("end", "text/plain");
      } else {
        res.set_redirect("/chain/" + std::to_string(n - 1), 302);
      }
    });
    // A pool built here rather than the library's default one, so that its locking is visible to
    // ThreadSanitizer; also enough threads for the hanging handlers.
    svr_.new_task_queue = [] { return new httplib::ThreadPool(16); };
    port_ = svr_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    // The socket listens already; requests wait in the backlog until the loop accepts them.
    thread_ = std::jthread([this] { svr_.listen_after_bind(); });
  }

  void TearDown() override {
    release();
    svr_.stop();
    thread_ = {};
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

  // Waits until n "/hang" requests have arrived.
  bool waitEntered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kSafety, [&] { return entered_ >= n; });
  }

  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

  // What "/away" answers from now on.
  void redirectTo(int status, const std::string& location) {
    std::lock_guard lock(mu_);
    awayStatus_ = status;
    awayLocation_ = location;
  }

  void clearSeen() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

  Seen only() {
    auto all = seen();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? Seen{} : all.front();
  }

  httplib::Server svr_;
  int port_ = 0;
  std::jthread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;     // guarded by mu_
  int entered_ = 0;           // guarded by mu_
  std::vector<Seen> seen_;    // guarded by mu_
  int awayStatus_ = 302;      // guarded by mu_
  std::string awayLocation_;  // guarded by mu_
};

TEST_F(HttpTest, SendsMethodHeadersAndBody) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
  };
  for (const Case& c :
       {Case{"GET", std::nullopt}, Case{"POST", R"({"a":1})"}, Case{"PUT", "put-body"},
        Case{"PATCH", "p"}, Case{"DELETE", std::nullopt}}) {
    SCOPED_TRACE(c.method);
    clearSeen();
    Request req{
        .method = c.method,
        .url = url("/record"),
        .headers = {{"Content-Type", "application/json"}, {"X-Vorna-Enroll-Token", "tok-1"}},
        .body = c.body};
    auto res = Client::plain()->Do(base::Context::background(), req);
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "ok");
    Seen s = only();
    EXPECT_EQ(s.method, c.method);
    EXPECT_EQ(s.body, c.body.value_or(""));
    EXPECT_EQ(header(s, "Content-Type", ""), "application/json");
    EXPECT_EQ(header(s, "X-Vorna-Enroll-Token", ""), "tok-1");
  }
}

TEST_F(HttpTest, AddsNoContentTypeExpectOrAcceptOfItsOwn) {
  // Large enough that libcurl would otherwise ask for "100-continue".
  const std::string body(2 << 20, 'b');
  auto res = Client::plain()->Do(base::Context::background(),
                                 {.method = "POST", .url = url("/record"), .body = body});
  ASSERT_TRUE(res.has_value()) << res.error().message();
  Seen s = only();
  EXPECT_EQ(s.body.size(), body.size());
  EXPECT_EQ(s.headers.count("Content-Type"), 0u);
  EXPECT_EQ(s.headers.count("Expect"), 0u);
  EXPECT_EQ(s.headers.count("Accept"), 0u);
}

TEST_F(HttpTest, ContentLengthZeroOnlyForBodyMethodsWithoutBody) {
  for (std::string method : {"POST", "PUT", "GET", "DELETE"}) {
    SCOPED_TRACE(method);
    clearSeen();
    auto res =
        Client::plain()->Do(base::Context::background(), {.method = method, .url = url("/record")});
    ASSERT_TRUE(res.has_value()) << res.error().message();
    Seen s = only();
    bool bodyMethod = method == "POST" || method == "PUT";
    EXPECT_EQ(header(s, "Content-Length", "none"), bodyMethod ? "0" : "none");
    EXPECT_EQ(s.headers.count("Content-Type"), 0u);
  }
}

TEST_F(HttpTest, AnyStatusIsAResponse) {
  for (int code : {200, 201, 401, 404, 500, 503}) {
    auto res =
        Client::plain()->Do(base::Context::background(),
                            {.method = "GET", .url = url("/status/" + std::to_string(code))});
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->status, code);
    EXPECT_EQ(res->body, "body-" + std::to_string(code));
  }
}

TEST_F(HttpTest, MaxBodyStopsReadingWithoutError) {
  struct Case {
    std::size_t size, max, want;
  };
  for (const Case& c : {Case{1000, 100, 100}, Case{1000, 1000, 1000}, Case{1000, 0, 1000},
                        Case{1000, 5000, 1000}, Case{8 << 20, 10, 10}}) {
    SCOPED_TRACE(std::to_string(c.size) + " max " + std::to_string(c.max));
    auto res = Client::plain()->Do(
        base::Context::background(),
        {.method = "GET", .url = url("/bytes/" + std::to_string(c.size)), .maxBody = c.max});
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, std::string(c.want, 'x'));
  }
}

TEST_F(HttpTest, ConnectRefusedNamesMethodAndURL) {
  // Prove the server is up, then take it down: its port now refuses connections.
  ASSERT_TRUE(Client::plain()->Do(base::Context::background(), {.url = url("/record")}));
  svr_.stop();
  thread_ = {};

  struct Case {
    std::string method, op;
  };
  for (const Case& c : {Case{"GET", "Get"}, Case{"", "Get"}, Case{"POST", "Post"},
                        Case{"PUT", "Put"}, Case{"DELETE", "Delete"}, Case{"PATCH", "Patch"}}) {
    SCOPED_TRACE(c.method);
    const std::string u = url("/agent/ID/TOKEN/job?wait=20");
    auto res = Client::shared()->Do(base::Context::background(), {.method = c.method, .url = u});
    ASSERT_FALSE(res.has_value());
    EXPECT_THAT(res.error().message(), StartsWith(c.op + " \"" + u + "\": "));
    EXPECT_THAT(res.error().message(), EndsWith("Couldn't connect to server"));
    EXPECT_FALSE(isRequestError(res.error()));
  }

  // A password in the URL never shows in the error.
  auto res =
      Client::plain()->Do(base::Context::background(),
                          {.url = "http://user:s3cret@127.0.0.1:" + std::to_string(port_) + "/x"});
  ASSERT_FALSE(res.has_value());
  EXPECT_THAT(res.error().message(),
              StartsWith("Get \"http://user:***@127.0.0.1:" + std::to_string(port_) + "/x\": "));
  EXPECT_THAT(res.error().message(), Not(HasSubstr("s3cret")));
}

TEST(HttpRequestError, RequestsThatCannotBeMadeAreTheirOwnKind) {
  struct Case {
    Request req;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{.method = "GET", .url = ""}, R"(Get "": unsupported protocol scheme "")"},
      {{.method = "GET", .url = "ftp://h/x"},
       R"(Get "ftp://h/x": unsupported protocol scheme "ftp")"},
      {{.method = "POST", .url = "127.0.0.1:3100/x"},
       R"(Post "127.0.0.1:3100/x": unsupported protocol scheme "")"},
      {{.method = "GET", .url = "http://h/a b"}, R"(parse "http://h/a b": )"},
      {{.method = "GET", .url = "http://[::1/x"}, R"(parse "http://[::1/x": )"},
      {{.method = "BAD METHOD", .url = "http://127.0.0.1:1/"},
       R"(Bad method "http://127.0.0.1:1/": invalid method "BAD METHOD")"},
      {{.method = "GET", .url = "http://127.0.0.1:1/", .headers = {{"Bad Name", "v"}}},
       R"(Get "http://127.0.0.1:1/": invalid header field name "Bad Name")"},
      {{.method = "GET", .url = "http://127.0.0.1:1/", .headers = {{"X-A", "v\r\nX-B: w"}}},
       R"(Get "http://127.0.0.1:1/": invalid header field value for "X-A")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.req.url);
    auto res = Client::plain()->Do(base::Context::background(), c.req);
    ASSERT_FALSE(res.has_value());
    EXPECT_THAT(res.error().message(), StartsWith(c.want));
    EXPECT_TRUE(isRequestError(res.error()));
  }
}

TEST(HttpRequestError, CancelledContextIsNotARequestError) {
  auto ctx = base::Context::background().withCancel();
  ctx.cancel();
  auto res = Client::plain()->Do(ctx, {.url = "http://127.0.0.1:1/x"});
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(), R"(Get "http://127.0.0.1:1/x": context canceled)");
  EXPECT_TRUE(base::is(res.error(), base::errCanceled()));
  EXPECT_FALSE(isRequestError(res.error()));
}

TEST_F(HttpTest, EveryTimeLimitEndsAHangingRequest) {
  struct Case {
    std::string name;
    std::shared_ptr<Client> client;
    base::Context ctx;
    milliseconds timeout;
  };
  auto bg = base::Context::background();
  const std::vector<Case> cases = {
      {"request timeout", Client::plain(), bg, milliseconds(200)},
      {"context deadline", Client::plain(), bg.withTimeout(milliseconds(200)), milliseconds(0)},
      {"client timeout", Client::withTimeout(milliseconds(200)), bg, milliseconds(0)},
      {"shared client", Client::shared(), bg, milliseconds(200)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = c.client->Do(c.ctx, {.method = "GET", .url = url("/hang"), .timeout = c.timeout});
    ASSERT_FALSE(res.has_value());
    EXPECT_EQ(res.error().message(), "Get \"" + url("/hang") + "\": context deadline exceeded");
    EXPECT_TRUE(base::is(res.error(), base::errDeadlineExceeded()));
    EXPECT_FALSE(isRequestError(res.error()));
  }
}

TEST_F(HttpTest, CancelFromAnotherThreadEndsTheRequest) {
  auto ctx = base::Context::background().withCancel();
  std::promise<base::Result<Response>> done;
  auto result = done.get_future();
  std::jthread caller(
      [&] { done.set_value(Client::shared()->Do(ctx, {.method = "POST", .url = url("/hang")})); });
  Finally cancelOnExit{[&] { ctx.cancel(); }};
  ASSERT_TRUE(waitEntered(1));
  ctx.cancel();
  ASSERT_EQ(result.wait_for(kSafety), std::future_status::ready);
  auto res = result.get();
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().message(), "Post \"" + url("/hang") + "\": context canceled");
  EXPECT_TRUE(base::is(res.error(), base::errCanceled()));
}

TEST_F(HttpTest, PooledClientReusesConnections) {
  Client client({.maxIdle = 8, .maxIdlePerHost = 2});
  for (int i = 0; i < 3; ++i) {
    auto res = client.Do(base::Context::background(), {.url = url("/record")});
    ASSERT_TRUE(res.has_value()) << res.error().message();
  }
  auto all = seen();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].remotePort, all[0].remotePort);
  EXPECT_EQ(all[2].remotePort, all[0].remotePort);
  EXPECT_EQ(client.idleConnections(), 1u);

  // A plain client keeps nothing.
  auto plain = Client::plain();
  ASSERT_TRUE(plain->Do(base::Context::background(), {.url = url("/record")}));
  EXPECT_EQ(plain->idleConnections(), 0u);

  EXPECT_EQ(Client::shared(), Client::shared());
}

TEST_F(HttpTest, OnlyACleanExchangeLeavesItsConnectionIdle) {
  struct Case {
    std::string name;
    Request req;
    bool ok;
    std::size_t idle;
  };
  const std::vector<Case> cases = {
      {"complete", {.url = url("/record")}, true, 1},
      {"error status", {.url = url("/status/500")}, true, 1},
      {"body cut at maxBody", {.url = url("/bytes/100000"), .maxBody = 10}, true, 0},
      {"timed out", {.url = url("/hang"), .timeout = milliseconds(100)}, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Client client({.maxIdle = 8, .maxIdlePerHost = 2});
    auto res = client.Do(base::Context::background(), c.req);
    EXPECT_EQ(res.has_value(), c.ok);
    EXPECT_EQ(client.idleConnections(), c.idle);
  }
}

TEST_F(HttpTest, KeepsAtMostTheIdleLimitPerHost) {
  Client client({.maxIdle = 8, .maxIdlePerHost = 2});
  constexpr int kConcurrent = 4;
  std::vector<std::future<base::Result<Response>>> results;
  for (int i = 0; i < kConcurrent; ++i) {
    results.push_back(std::async(std::launch::async, [&] {
      return client.Do(base::Context::background(), {.url = url("/hang")});
    }));
  }
  Finally releaseOnExit{[&] { release(); }};
  ASSERT_TRUE(waitEntered(kConcurrent));
  release();
  for (auto& r : results) {
    ASSERT_EQ(r.wait_for(kSafety), std::future_status::ready);
    auto res = r.get();
    ASSERT_TRUE(res.has_value()) << res.error().message();
    EXPECT_EQ(res->body, "late");
  }
  EXPECT_EQ(client.idleConnections(), 2u);

  // A request to another host:port pair does not push these out; the total limit does.
  Client small({.maxIdle = 1, .maxIdlePerHost = 1});
  ASSERT_TRUE(small.Do(base::Context::background(), {.url = url("/record")}));
  ASSERT_TRUE(small.Do(base::Context::background(),
                       {.url = "http://localhost:" + std::to_string(port_) + "/record"}));
  EXPECT_EQ(small.idleConnections(), 1u);
}

TEST_F(HttpTest, IdleConnectionsExpire) {
  Client client({.maxIdle = 8, .maxIdlePerHost = 2, .idleTimeout = seconds(0)});
  ASSERT_TRUE(client.Do(base::Context::background(), {.url = url("/record")}));
  ASSERT_TRUE(client.Do(base::Context::background(), {.url = url("/record")}));
  auto all = seen();
  ASSERT_EQ(all.size(), 2u);
  // The first connection was too old to be used again.
  EXPECT_NE(all[1].remotePort, all[0].remotePort);
}

TEST_F(HttpTest, RedirectsWithinTheOriginAreFollowed) {
  struct Case {
    std::string method;
    std::optional<std::string> body;
    int status;
    std::string location;
    std::string wantMethod;  // at the target; "" when the redirect is the response
    bool bodyKept;
  };
  const std::string abs = url("/record");
  const std::vector<Case> cases = {
      {"GET", std::nullopt, 302, "/record", "GET", false},
      {"GET", std::nullopt, 301, abs, "GET", false},
      {"POST", "b", 301, "/record", "GET", false},
      {"POST", "b", 302, abs, "GET", false},
      {"POST", "b", 303, "/record", "GET", false},
      {"PUT", "b", 303, "/record", "GET", false},
      {"DELETE", std::nullopt, 303, "/record", "GET", false},
      {"POST", "b", 307, "/record", "POST", true},
      {"PUT", "b", 308, abs, "PUT", true},
      {"PUT", "b", 302, "/record", "PUT", true},
      {"DELETE", std::nullopt, 301, "/record", "DELETE", false},
      // Not a redirect to follow: the answer itself is the response.
      {"GET", std::nullopt, 300, "/record", "", false},
      {"GET", std::nullopt, 304, "/record", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.status) + " " + c.location);
    clearSeen();
    redirectTo(c.status, c.location);
    Request req{.method = c.method,
                .url = url("/away"),
                .headers = {{"Content-Type", "application/json"}, {"X-Vorna-Token", "t"}},
                .body = c.body};
    auto res = Client::shared()->Do(base::Context::background(), req);
    ASSERT_TRUE(res.has_value()) << res.error().message();
    if (c.wantMethod.empty()) {
      EXPECT_EQ(res->status, c.status);
      EXPECT_TRUE(seen().empty());
      continue;
    }
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "ok");
    Seen s = only();
    EXPECT_EQ(s.method, c.wantMethod);
    EXPECT_EQ(header(s, "X-Vorna-Token"), "t");
    EXPECT_EQ(s.body, c.bodyKept ? *c.body : "");
    // A body that stays behind takes its Content-Type with it.
    const bool bodyDropped = c.body && !c.bodyKept;
    EXPECT_EQ(header(s, "Content-Type", "none"), bodyDropped ? "none" : "application/json");
  }
}

TEST_F(HttpTest, RedirectToAnotherOriginIsRefused) {
  // Another server on another port: an origin of its own that must never hear a request.
  httplib::Server other;
  std::atomic<int> otherHits = 0;
  other.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++otherHits;
    res.set_content("other", "text/plain");
  });
  other.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++otherHits;
    res.set_content("other", "text/plain");
  });
  other.new_task_queue = [] { return new httplib::ThreadPool(2); };
  const int otherPort = other.bind_to_any_port("127.0.0.1");
  ASSERT_GT(otherPort, 0);
  std::jthread otherThread([&] { other.listen_after_bind(); });
  Finally stopOther{[&] { other.stop(); }};

  const std::string port = std::to_string(port_);
  struct Case {
    std::string location;
    std::string shown;  // as the error quotes it
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:" + std::to_string(otherPort) + "/record", ""},
      {"http://localhost:" + port + "/record", ""},
      {"https://127.0.0.1:" + port + "/record", ""},
      {"http://127.0.0.1/record", ""},
      {"http://user:s3cret@127.0.0.1:" + std::to_string(otherPort) + "/record",
       "http://user:***@127.0.0.1:" + std::to_string(otherPort) + "/record"},
      {"ftp://127.0.0.1:" + port + "/record", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    clearSeen();
    redirectTo(307, c.location);
    for (const auto& client : {Client::shared(), Client::plain()}) {
      auto res = client->Do(base::Context::background(),
                            {.method = "POST", .url = url("/away"), .body = "secret body"});
      ASSERT_FALSE(res.has_value());
      EXPECT_EQ(res.error().message(), "Post \"" + url("/away") +
                                           "\": redirect to another origin \"" +
                                           (c.shown.empty() ? c.location : c.shown) + "\" refused");
      EXPECT_FALSE(isRequestError(res.error()));
    }
    EXPECT_TRUE(seen().empty());
  }
  EXPECT_EQ(otherHits.load(), 0);
}

TEST_F(HttpTest, FollowsAtMostTenRedirects) {
  auto ten = Client::shared()->Do(base::Context::background(), {.url = url("/chain/10")});
  ASSERT_TRUE(ten.has_value()) << ten.error().message();
  EXPECT_EQ(ten->body, "end");

  auto eleven = Client::shared()->Do(base::Context::background(), {.url = url("/chain/11")});
  ASSERT_FALSE(eleven.has_value());
  EXPECT_EQ(eleven.error().message(),
            "Get \"" + url("/chain/11") + "\": stopped after 10 redirects");
}

TEST_F(HttpTest, ProxyFromEnvironmentExceptForLoopback) {
  testing::ScopedEnv env;
  env.unset("no_proxy").unset("NO_PROXY").set("http_proxy", url(""));
  // A name that never resolves: only the proxy (this server) can answer it.
  auto viaProxy =
      Client::plain()->Do(base::Context::background(), {.url = "http://vorna-test.invalid/record"});
  ASSERT_TRUE(viaProxy.has_value()) << viaProxy.error().message();
  // Loopback goes direct even though the proxy refuses connections.
  env.set("http_proxy", "http://127.0.0.1:1");
  auto direct = Client::plain()->Do(base::Context::background(), {.url = url("/record")});
  ASSERT_TRUE(direct.has_value()) << direct.error().message();
  EXPECT_EQ(direct->body, "ok");
}

}  // namespace
}  // namespace vorna::net
