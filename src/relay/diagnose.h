// The connection report of "/diag": how the relay answers directly and through the
// system proxy, beside the chosen route and the receiver's own settings.
//
// diagnose probes with transports of its own and only reads the route cache, so it
// never changes which route relay requests take. It may take up to two probe limits.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "base/timings.h"
#include "config/config.h"
#include "relay/route.h"

namespace sv {

// The operating system and processor as "os/arch": "linux/amd64", "darwin/arm64".
std::string PlatformText();

// The report: keys chosenRoute, os, paired, probes, relay, saveDir, systemProxy (in
// that order). Each probe is {name, ok, status (left out when no answer came), detail
// (left out on success), ms}. The relay address is probed as stored, without trimming.
nlohmann::ordered_json diagnose(const Config& cfg, const RouteCache& routes, Millis probeTimeout);

// The report as the answer's body: two-space indentation and a final newline.
std::string DiagText(const nlohmann::ordered_json& report);

}  // namespace sv
