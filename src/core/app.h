// App: the one application object. It ties the configuration, the current relay
// client, the status board and the desktop together, and runs the activities of the
// application core: the pairing flow and the intake of relay tasks.
//
// Shared state and what guards it:
//   cfg_       ConfigStore: immutable snapshots for readers, one save at a time.
//   relay_     the current relay client; relay_mu_ guards the pointer only, so a swap
//              never waits for, or disturbs, an exchange in flight.
//   ui_        the status board (its own mutex).
//   claims_    the task claim registry (its own mutex).
//   routes_    the route cache (its own lock).
//   threads_   every thread the App starts; threads_mu_ guards the list.
// Every loop sleeps on waiter_, so Stop() ends them all at once and joins them.
// The product never calls Stop(): it ends by exiting, abandoning unfinished work.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "base/task.h"
#include "base/timings.h"
#include "base/waiter.h"
#include "config/config.h"
#include "desktop/desktop.h"
#include "relay/relay.h"
#include "relay/route.h"
#include "transfer/claims.h"
#include "ui/board.h"

namespace sv {

// The wait before the event stream is opened again: starts at `start`, doubles after
// each wait while below `doubleBelow` (so 1, 2, 4, 8, 16, 32, 32 s for 1 s and 30 s),
// and goes back to `start` whenever the stream delivers a data line.
class Backoff {
 public:
  Backoff(Millis start, Millis doubleBelow) : start_(start), doubleBelow_(doubleBelow), next_(start) {}
  // The wait to take now; the one after it is doubled as described.
  Millis Next() {
    Millis now = next_;
    if (next_ < doubleBelow_) next_ *= 2;
    return now;
  }
  void Reset() { next_ = start_; }

 private:
  const Millis start_;
  const Millis doubleBelow_;
  Millis next_;
};

class App {
 public:
  App(ConfigStore& cfg, RouteCache& routes, Desktop& desktop, UI& ui, Timings timings = {});
  ~App();  // Stop()s and joins every thread it started
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  ConfigStore& cfg() { return cfg_; }
  std::shared_ptr<const Config> config() const { return cfg_.Get(); }
  UI& ui() { return ui_; }
  Desktop& desktop() { return desktop_; }
  RouteCache& routes() { return routes_; }
  ClaimRegistry& claims() { return claims_; }
  const Timings& timings() const { return timings_; }
  Waiter& waiter() { return waiter_; }

  std::shared_ptr<Relay> relay() const;
  void setRelay(std::shared_ptr<Relay> r);
  // Resets the outbound route and installs a fresh client for the configured relay;
  // building it chooses the route again at once, on the caller's thread.
  void renewRelay();

  // Starts f on a thread of the App's own. Every thread of the receiver that is not a
  // server's request handler starts here.
  void spawn(std::function<void()> f);

  // Pairing flow.
  void pairingLoop();
  Result<void> StartPairing();
  void awaitPair();
  // Starts pairingLoop on a thread, unless one is already running: that one then tries
  // again at once rather than at the end of its retry wait, with the current client.
  void startPairingLoop();

  // Relay intake. Run returns only after Stop().
  void Run(bool once);
  void pollInbox(bool once);
  void handle(bool once, const Task& task);
  // The relay download of one task; returns the landed path.
  Result<std::string> Receive(const Task& task);

  // What -once does after the first relay task landed (default: "once-mode done" on
  // standard error and exit status 2, after Timings::onceExitDelay).
  void setOnceExit(std::function<void()> f) { onceExit_ = std::move(f); }

  // Ends every loop's sleep and joins every thread the App started. Tests only.
  void Stop();

 private:
  ConfigStore& cfg_;
  RouteCache& routes_;
  Desktop& desktop_;
  UI& ui_;
  ClaimRegistry claims_;
  const Timings timings_;
  Waiter waiter_;
  std::function<void()> onceExit_;
  std::atomic<int> pairingLoops_{0};

  mutable std::mutex relay_mu_;  // guards relay_ (the pointer)
  std::shared_ptr<Relay> relay_;

  std::mutex threads_mu_;  // guards threads_
  std::vector<std::thread> threads_;
};

// The one-line reason the board shows as "offline" for a failed pairing start.
std::string shortErr(const Error& err);

}  // namespace sv
