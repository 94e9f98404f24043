// Outbound route selection: direct, or through the system proxy.
//
// The first Transport() call after start or a Reset() probes GET base + "/v1/health"
// directly, then through the system proxy (6 s each, 200-299 wins), logs
// "outbound route: %s" and caches the winner; with no winner the system-proxy rule is
// kept as "none reachable". Callers that arrive during a choice wait for it.
//
// Locking: `mu_` guards the generation, the chosen transport and the route text; a
// choice runs outside `mu_` with `choosing_` set, and other callers wait on `cv_`.
// A Reset during a choice starts a new generation: the running choice's result is
// dropped, and the next caller chooses again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/timings.h"

namespace sv {

class HttpTransport;

struct RouteOptions {
  Millis probeTimeout = Seconds(6);
  // A PEM file of trusted certificate authorities instead of the system's; tests only.
  std::string caFile;
};

class RouteCache {
 public:
  explicit RouteCache(RouteOptions options = {});

  std::shared_ptr<HttpTransport> Transport(std::string_view base);
  void Reset();
  // "", "direct", "system proxy" or "none reachable".
  std::string RouteText() const;

  const RouteOptions& options() const { return options_; }

 private:
  const RouteOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool choosing_ = false;
  uint64_t generation_ = 0;
  std::shared_ptr<HttpTransport> chosen_;
  std::string text_;
};

// The proxy for a request to url: HTTPS_PROXY/HTTP_PROXY (either case) unless NO_PROXY
// excludes the host, else readSCUtilProxy(), else "" (direct).
std::string systemProxy(std::string_view url);

// Runs `scutil --proxy` and returns parseSCUtilProxy of its output, or "".
std::string readSCUtilProxy();
// The HTTPS, then HTTP, then SOCKS entry of `scutil --proxy` output as
// "http://host:port" / "socks5://host:port", or "".
std::string parseSCUtilProxy(std::string_view output);

}  // namespace sv
