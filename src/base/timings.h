// Every interval of the product in one record.
//
// The defaults are the product's values; App carries one Timings, and tests build
// shorter ones. Nothing else in the code base spells out these durations.
#pragma once

#include <chrono>

namespace sv {

using Millis = std::chrono::milliseconds;
using Seconds = std::chrono::seconds;

struct Timings {
  // Start-up: how long the single-instance check waits for another receiver.
  Millis instanceCheck = Millis(800);

  // Pairing: wait after a failed start, between status polls, and polls per code.
  Millis pairRetry = Seconds(5);
  Millis pairPoll = Seconds(5);
  int pairPolls = 180;

  // Intake: unpaired re-test of the event loop, inbox period, stream back-off.
  Millis unpairedCheck = Seconds(2);
  Millis inboxPoll = Seconds(10);
  Millis backoffStart = Seconds(1);
  Millis backoffDoubleBelow = Seconds(30);  // doubled while below this, so it tops out at 32 s
  Millis onceExitDelay = Millis(200);

  // Relay: route probes, per-exchange limit, diagnostics probes.
  Millis routeProbe = Seconds(6);
  Millis relayExchange = Seconds(60);
  Millis diagProbe = Seconds(10);

  // LAN: header read limit, address reports, the sweep and the age it removes.
  Millis lanReadHeader = Seconds(10);
  Millis lanReport = Seconds(120);
  Millis lanSweep = Seconds(60);
  Millis lanTaskMaxAge = std::chrono::minutes(10);

  // UI: delay between the goodbye page and the exit of "/quit".
  Millis quitDelay = Millis(300);
};

}  // namespace sv
