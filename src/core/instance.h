// The single-instance check of start-up.
#pragma once

#include "base/timings.h"

namespace sv {

// True when something answers GET http://127.0.0.1:port/state with status 200 within
// limit. Never uses a proxy. Any error, time-out or other status is false.
bool alreadyRunning(int port, Millis limit);

}  // namespace sv
