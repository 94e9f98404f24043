// App: the one application object. It ties the configuration, the current relay
// client, the status board and the desktop together, and runs the activities of the
// application core: the pairing flow and the intake of relay tasks.
//
// Shared state and its guards:
//   cfg_      ConfigStore: snapshots for readers, one save at a time (its own mutex).
//   relay_    the current relay client; relay_mu_ guards the pointer only, so a swap
//             never waits for, or disturbs, an exchange in flight.
//   ui_       the status board (its own mutex).
//   claims_   the task claim registry (its own mutex).
//   routes_   the route cache (its own mutex).
// Loops sleep on waiter_, so Stop() ends every one of them at once.
#pragma once

#include <memory>
#include <mutex>
#include <string>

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

class App {
 public:
  App(ConfigStore& cfg, RouteCache& routes, Desktop& desktop, UI& ui, Timings timings = {});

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
  // Resets the route and installs a fresh client for the configured relay (probing).
  void renewRelay();

  // Pairing flow.
  void pairingLoop();
  Result<void> StartPairing();
  void awaitPair();
  // Starts pairingLoop on a thread of its own.
  void startPairingLoop();

  // Relay intake. Run never returns until Stop().
  void Run(bool once);
  void pollInbox(bool once);
  void handle(bool once, const Task& task);
  // The relay download of one task; returns the landed path.
  Result<std::string> Receive(const Task& task);

  // Called by -once after the first landed relay task (default: exit(2) after the delay).
  void setOnceExit(std::function<void()> f) { onceExit_ = std::move(f); }

  // Ends every loop's sleep; used by tests and never by the product.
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

  mutable std::mutex relay_mu_;  // guards relay_ (the pointer)
  std::shared_ptr<Relay> relay_;
};

// The text that the board shows as "offline" for a failed pairing start.
std::string shortErr(const Error& err);

}  // namespace sv
