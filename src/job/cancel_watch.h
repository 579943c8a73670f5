// The cancellation watch: while a job runs, ask the middleware whether an operator cancelled it.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "session/client.h"

namespace vorna::agent {

inline constexpr std::chrono::seconds kCancelPollInterval{5};

// Asks every kCancelPollInterval, waiting through the client's watchSleeper, from its own thread
// until stopped; the first question goes out at once. Destroying the watch stops it.
class CancelWatch {
 public:
  CancelWatch(Client& c, const base::Context& ctx, std::string executionId);
  ~CancelWatch();
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

  // The job runs under this; the watcher cancels it when the execution is cancelled.
  const base::Context& runContext() const { return run_; }
  // Set by the watcher before it cancels the run context.
  bool cancelled() const { return cancelled_->load(); }
  // Ends the watcher and cancels the run context; only the first call acts. Waits for the watcher.
  void stop();

 private:
  base::Context run_;
  base::Context watcherStop_;  // fired by stop(); ends the watcher's waits
  std::shared_ptr<std::atomic<bool>> cancelled_;
  std::once_flag stopOnce_;
  std::jthread watcher_;
};

// True only when the middleware reports the execution as "cancelled".
bool executionCancelled(Client& c, const base::Context& ctx, const std::string& executionId);

}  // namespace vorna::agent
