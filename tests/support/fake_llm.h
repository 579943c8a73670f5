// Test support: a chat-completions service on loopback that answers as told and records what it
// was asked.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"

namespace vorna::testing {

class FakeLLM {
 public:
  struct Reply {
    int status = 200;
    std::string body{};
    // Held this long before it is sent; the fake's end cuts the wait short.
    std::chrono::milliseconds delay{0};
  };
  struct Seen {
    std::string method;
    std::string path;
    std::string authorization;
    std::string contentType;
    std::string body;
  };

  FakeLLM() {
    http_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
      Reply r;
      {
        std::unique_lock lock(mu_);
        seen_.push_back(Seen{.method = req.method,
                             .path = req.path,
                             .authorization = req.get_header_value("Authorization"),
                             .contentType = req.get_header_value("Content-Type"),
                             .body = req.body});
        r = reply_;
        changed_.wait_for(lock, r.delay, [this] { return stopping_; });
      }
      res.status = r.status;
      res.set_content(r.body, "application/json");
    });
    port_ = http_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error("fake model: cannot listen on loopback");
    listener_ = std::jthread([this] {
      http_.listen_after_bind();
      ended_.store(true);
    });
    // A stop before the accept loop has begun would be lost; it begins within moments.
    while (!http_.is_running() && !ended_.load()) std::this_thread::yield();
    if (ended_.load()) throw std::runtime_error("fake model: cannot serve on loopback");
  }
  ~FakeLLM() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    changed_.notify_all();
    http_.stop();
  }
  FakeLLM(const FakeLLM&) = delete;
  FakeLLM& operator=(const FakeLLM&) = delete;

  // The base URL a client appends "/chat/completions" to.
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

  // The answer to every request from now on.
  void answer(Reply r) {
    std::lock_guard lock(mu_);
    reply_ = std::move(r);
  }
  // A chat-completions answer whose first choice's message has `content`.
  static std::string withContent(const std::string& content) {
    base::Json answer{
        {"id", "chat-1"},
        {"choices",
         base::Json::array({base::Json{
             {"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}})}};
    return base::encodeJson(answer);
  }

  std::vector<Seen> requests() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  httplib::Server http_;
  int port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;     // guarded by mu_
  Reply reply_;               // guarded by mu_
  std::vector<Seen> seen_{};  // guarded by mu_
  std::atomic<bool> ended_{false};
  std::jthread listener_;
};

// Whether r is the chat request of a plan choice: POST to /v1/chat/completions with JSON, the key
// as the bearer token, and a body of exactly the model, the temperature 0.2 and the two messages,
// the user's made of `userLines` joined by line feeds.
inline ::testing::AssertionResult isChatRequest(const FakeLLM::Seen& r, const std::string& model,
                                                const std::string& key,
                                                const std::vector<std::string>& userLines) {
  if (r.method != "POST" || r.path != "/v1/chat/completions") {
    return ::testing::AssertionFailure() << "request " << r.method << " " << r.path;
  }
  if (r.contentType != "application/json") {
    return ::testing::AssertionFailure() << "Content-Type " << r.contentType;
  }
  if (r.authorization != "Bearer " + key) {
    return ::testing::AssertionFailure() << "Authorization " << r.authorization;
  }
  std::string user;
  for (std::size_t i = 0; i < userLines.size(); ++i) {
    if (i > 0) user += "\n";
    user += userLines[i];
  }
  const base::Json want{
      {"model", model},
      {"temperature", 0.2},
      {"messages",
       base::Json::array({base::Json{{"role", "system"},
                                     {"content", "You are remediation-ai. Reply with JSON only."}},
                          base::Json{{"role", "user"}, {"content", user}}})}};
  auto got = base::parseOrderedJson(r.body);
  if (!got) return ::testing::AssertionFailure() << "body is not JSON: " << r.body;
  if (*got != want) {
    return ::testing::AssertionFailure()
           << "body\n  " << r.body << "\nwanted\n  " << base::encodeJson(want);
  }
  return ::testing::AssertionSuccess();
}

}  // namespace vorna::testing
