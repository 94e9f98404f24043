/*
 * Implements App's lifetime and thread handling. The constructor installs the default once-exit
 * action, relay and setRelay swap the shared client pointer under relay_mu_, and spawn records
 * each thread so Stop can end the Waiter and join them. Receive passes one task, the current
 * configuration's keys and the current client to the transfer code.
 */
#include "core/app.h"

#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "transfer/receive.h"

namespace sv {

App::App(ConfigStore& cfg, RouteCache& routes, Desktop& desktop, UI& ui, Timings timings)
    : cfg_(cfg), routes_(routes), desktop_(desktop), ui_(ui), timings_(timings) {
  onceExit_ = [this] {
    std::this_thread::sleep_for(timings_.onceExitDelay);
    std::fputs("once-mode done\n", stderr);
    std::fflush(stderr);
    // _Exit skips destructors and atexit handlers, so running threads are abandoned, not joined.
    std::_Exit(2);
  };
}

App::~App() { Stop(); }

std::shared_ptr<Relay> App::relay() const {
  std::lock_guard lock(relay_mu_);
  return relay_;
}

void App::setRelay(std::shared_ptr<Relay> r) {
  std::lock_guard lock(relay_mu_);
  relay_ = std::move(r);
}

void App::renewRelay() {
  // The route is cleared first so the new client chooses its route afresh.
  routes_.Reset();
  setRelay(NewRelay(config()->relay, routes_, timings_.relayExchange));
}

void App::spawn(std::function<void()> f) {
  std::lock_guard lock(threads_mu_);
  // Checked under threads_mu_: once Stop has run, a late spawn drops f and starts nothing.
  if (waiter_.Stopped()) return;
  threads_.emplace_back(std::move(f));
}

void App::Stop() {
  waiter_.Stop();
  // Threads may spawn threads while they end, so take the list until it stays empty.
  for (;;) {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(threads_mu_);
      threads.swap(threads_);
    }
    if (threads.empty()) return;
    for (auto& t : threads) {
      // A thread cannot join itself, and joining would throw, so the calling thread is detached.
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else if (t.joinable()) {
        t.join();
      }
    }
  }
}

Result<std::string> App::Receive(const Task& task) {
  auto cfg = config();
  ReceiveKeys keys{cfg->identity.priv, cfg->peer ? cfg->peer->pub : std::string(), cfg->saveDir};
  // The shared_ptr from relay() lives until the call returns, keeping the client alive even if
  // setRelay swaps it meanwhile.
  return sv::Receive(task, keys, *relay());
}

}  // namespace sv
