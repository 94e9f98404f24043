// The pairing flow: obtain a code, show it, wait for the phone to claim it.

#include <fmt/format.h>

#include "base/log.h"
#include "core/app.h"

namespace sv {

std::string shortErr(const Error& err) {
  std::string text = err.message();
  // A short last part ("503 busy") says more than the chain of contexts before it.
  if (auto at = text.rfind(": "); at != std::string::npos && at > 0 && text.size() - at < 60) {
    text = text.substr(at + 2);
  }
  if (text.size() > 110) text = text.substr(0, 110) + "\u2026";
  return "Can't reach the server \u2014 " + text;
}

void App::startPairingLoop() {
  // One loop at a time: two would keep replacing each other's device id and code. A
  // request while one runs ("Retry now") makes that one try again at once instead.
  if (pairingLoops_.fetch_add(1) > 0) {
    --pairingLoops_;
    waiter_.Wake();
    return;
  }
  spawn([this] {
    struct Done {
      std::atomic<int>& n;
      ~Done() { --n; }
    } done{pairingLoops_};
    pairingLoop();
  });
}

void App::pairingLoop() {
  while (!config()->Paired()) {
    const uint64_t wakes = waiter_.Wakes();
    auto started = StartPairing();
    if (started) return;
    const std::string route = routes_.RouteText();
    Log("pairing via {}: {}", route, started.error().message());
    std::string reason = shortErr(started.error());
    if (!route.empty() && route != "direct") reason += fmt::format(" (via {})", route);
    ui_.SetOffline(reason);
    renewRelay();
    if (!waiter_.SleepUnlessWoken(timings_.pairRetry, wakes)) return;
  }
}

Result<void> App::StartPairing() {
  auto name = desktop_.hostName();
  auto answer = relay()->PairStart(config()->identity.pub, name ? *name : std::string());
  if (!answer) return answer.error();
  ui_.SetOffline("");
  auto saved = cfg_.Update([&](Config& c) { c.deviceId = answer->deviceId; });
  ui_.SetPairCode(answer->pairCode);
  if (!saved) return saved.error();
  spawn([this] { awaitPair(); });
  return Ok();
}

void App::awaitPair() {
  for (int poll = 0; poll < timings_.pairPolls; ++poll) {
    // Another wait may have completed the pairing; one claim needs one autostart.
    if (config()->Paired()) return;
    auto status = relay()->PairStatus(config()->deviceId);
    if (status && status->paired && status->peer) {
      const Peer peer = *status->peer;
      (void)cfg_.Update([&](Config& c) { c.peer = peer; });
      ui_.SetPaired(peer.deviceName);
      if (auto autostart = desktop_.enableAutostart(); !autostart) {
        Log("autostart: {}", autostart.error().message());
      }
      Log("paired with {}", peer.deviceName);
      return;
    }
    if (!waiter_.Sleep(timings_.pairPoll)) return;
  }
  ui_.SetPairExpired();
  startPairingLoop();
}

}  // namespace sv
