// Interruptible sleeps for the long-running loops.
//
// Every loop of the product sleeps through one Waiter, so that a test (or the end
// of the process) can stop all of them at once instead of waiting out 10 s or 120 s.
// Thread-safe; Stop() is final.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace sv {

class Waiter {
 public:
  // Sleeps for d. Returns false at once, or as soon as Stop() is called, when stopping.
  template <typename Rep, typename Period>
  bool Sleep(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [this] { return stopped_; });
    return !stopped_;
  }

  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
  }

  bool Stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
  }

 private:
  mutable std::mutex mu_;  // guards stopped_
  std::condition_variable cv_;
  bool stopped_ = false;
};

}  // namespace sv
