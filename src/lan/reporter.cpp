/*
 * Runs the periodic LAN address report: reportLAN loops on the waiter and calls reportOnce, which
 * reads the configuration, the address list and the relay client anew on each round.
 */
#include "lan/reporter.h"

#include "base/log.h"

namespace sv {
namespace {

void reportOnce(ConfigStore& cfg, const std::function<std::shared_ptr<Relay>()>& relay,
                const std::function<std::vector<std::string>()>& addresses) {
  auto c = cfg.Get();
  // When unpaired, with no addresses or with no relay client, the round ends silently and the next
  // one tries again.
  if (!c->Paired()) return;
  auto list = addresses();
  if (list.empty()) return;
  auto client = relay();
  if (!client) return;
  if (auto r = client->ReportLAN(c->deviceId, list); !r) Log("report lan: {}", r.error().message());
}

}  // namespace

void reportLAN(ConfigStore& cfg, std::function<std::shared_ptr<Relay>()> relay, Waiter& waiter, Millis interval,
               std::function<std::vector<std::string>()> addresses) {
  while (!waiter.Stopped()) {
    reportOnce(cfg, relay, addresses);
    // Sleep returns false once the waiter is stopped, which ends the loop without another report.
    if (!waiter.Sleep(interval)) break;
  }
}

}  // namespace sv
