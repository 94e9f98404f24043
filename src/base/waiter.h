// Interruptible sleeps for the long-running loops.
//
// Every loop of the product sleeps through one Waiter, so that a test (or the end
// of the process) can stop all of them at once instead of waiting out 10 s or 120 s.
// A loop that may be asked to try again at once ("Retry now") sleeps with
// SleepUnlessWoken, which Wake() also ends. Thread-safe; Stop() is final.
#pragma once

#include <chrono>
#include <cstdint>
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

  // The count of Wake() calls so far. Taken before an attempt, it lets a Wake() that
  // comes during the attempt still cut the sleep after it.
  uint64_t Wakes() const {
    std::lock_guard lock(mu_);
    return wakes_;
  }

  // Sleeps for d, unless Wake() has been called since Wakes() returned seen.
  // Returns false when stopping, like Sleep.
  template <typename Rep, typename Period>
  bool SleepUnlessWoken(std::chrono::duration<Rep, Period> d, uint64_t seen) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, d, [&] { return stopped_ || wakes_ != seen; });
    return !stopped_;
  }

  void Wake() {
    {
      std::lock_guard lock(mu_);
      ++wakes_;
    }
    cv_.notify_all();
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
  mutable std::mutex mu_;  // guards stopped_ and wakes_
  std::condition_variable cv_;
  bool stopped_ = false;
  uint64_t wakes_ = 0;
};

}  // namespace sv
