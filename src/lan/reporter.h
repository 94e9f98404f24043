// The periodic report of this receiver's LAN addresses to the relay, so that the
// phone can find it on the local network.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/timings.h"
#include "base/waiter.h"
#include "config/config.h"
#include "lan/addresses.h"
#include "relay/relay.h"

namespace sv {

// Until waiter is stopped: when paired and addresses() is not empty, sends the list to
// relay() (the client current at that moment), logging "report lan: <error>" on a
// failure; then sleeps interval. The first report goes out at once, and one goes out
// every interval even when nothing changed.
void reportLAN(ConfigStore& cfg, std::function<std::shared_ptr<Relay>()> relay, Waiter& waiter, Millis interval,
               std::function<std::vector<std::string>()> addresses = LANAddresses);

}  // namespace sv
